// The real program with no window, driven through its page in headless
// Chromium while a test phone sends UDP datagrams. Run inside a private
// network namespace (tests/netns-run): the program binds the real ports.
// KVD_PROGRAM names the executable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from '../chromium.mjs';

const PROGRAM = process.env.KVD_PROGRAM;
// The Linux program keeps its settings under XDG_CONFIG_HOME: a folder of the
// test's own. Under Wine they go to %APPDATA% in the throwaway prefix that
// tests/windows/with-wine made for this run.
const CONFIG = mkdtempSync(join(tmpdir(), 'kvd-e2e-config-'));
const WINDOWS = !!process.env.KVD_WINDOWS_PROGRAM;
const KEPT_DIR = WINDOWS
  ? join(process.env.WINEPREFIX || assert.fail('WINEPREFIX must name the Wine prefix'), 'drive_c',
         'users', userInfo().username, 'AppData', 'Roaming', 'Korvanda')
  : join(CONFIG, 'korvanda');
const SETTINGS_FILE = join(KEPT_DIR, 'settings.json');
let program;
let pageUrl;
let browser;
let stderr = '';

function startProgram(extraArgs = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(PROGRAM, ['--no-window', ...extraArgs], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, XDG_CONFIG_HOME: CONFIG },
    });
    let out = '';
    const timer = setTimeout(() => reject(new Error('no page line in 30 s: ' + stderr)), 30000);
    child.stderr.on('data', (d) => { stderr += d; });
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^Korvanda page: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})\n/);
      if (m) { clearTimeout(timer); resolve({ child, url: m[1] }); }
    });
    child.on('exit', (code) => reject(new Error('program exited early with ' + code + ': ' + stderr)));
  });
}

before(async () => {
  assert.ok(PROGRAM, 'KVD_PROGRAM must name the program');
  // The prefix outlives one attempt (ctest may run the test again in it).
  if (WINDOWS) rmSync(KEPT_DIR, { recursive: true, force: true });
  ({ child: program, url: pageUrl } = await startProgram());
  browser = await launchChromium();
});

// Waits until `file` holds `text`.
async function fileHolds(file, text) {
  const deadline = Date.now() + 10000;
  const read = () => (existsSync(file) ? readFileSync(file, 'utf8') : null);
  while (read() !== text && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  assert.equal(read(), text, file);
}

async function stopProgram() {
  if (program && program.exitCode === null) {
    const exited = new Promise((r) => program.once('exit', r));
    program.kill('SIGTERM');
    await exited;
  }
}

after(async () => {
  await browser?.close();
  await stopProgram();
  rmSync(CONFIG, { recursive: true, force: true });
});

// A phone on UDP: sends datagrams to 127.0.0.1:9009 and collects the replies.
async function phone() {
  const socket = createSocket('udp4');
  await new Promise((r) => socket.bind(0, '127.0.0.1', r));
  const replies = [];
  socket.on('message', (m) => replies.push(m.toString('latin1')));
  return {
    replies,
    send: (bytes) => new Promise((r) => socket.send(Buffer.from(bytes), 9009, '127.0.0.1', r)),
    close: () => socket.close(),
  };
}

const flatKeys = (page) => page.$$eval('#piano .key.flat', (ks) => ks.map((k) => Number(k.dataset.pc)));

test('a phone, the transpose buttons and a maqam preset steer the running program', async () => {
  const page = await browser.newPage();
  await page.goto(pageUrl);
  await page.waitForFunction(() => document.getElementById('v-out').textContent !== '—');
  assert.equal(await page.textContent('#v-and'), 'Waiting…');

  const android = await phone();
  await android.send([0xfe]);
  await page.waitForFunction(() => document.getElementById('v-and').textContent === 'Connected (Wi-Fi)');
  assert.ok(await page.$eval('#c-and', (c) => c.classList.contains('on')));

  // A burst: E and B quarter-flat.
  await android.send([0xb0, 0x14, 0x08]);
  await android.send([0xb0, 0x14, 0x16]);
  await page.waitForFunction(() => document.querySelectorAll('#piano .key.flat').length === 2);
  assert.deepEqual(await flatKeys(page), [4, 11]);
  assert.ok(android.replies.length >= 3 && android.replies.every((r) => r === 'KVDA'));

  await page.click('#t-plus');
  await page.waitForFunction(() => document.getElementById('t-value').textContent === '+1');
  assert.equal(await page.$eval('#t-reset', (b) => b.disabled), false);

  await page.click('#maqams button[data-maqam="bayat"]');
  await page.waitForFunction(() => document.querySelectorAll('#piano .key.flat').length === 1);
  assert.deepEqual(await flatKeys(page), [4]);
  const log = await page.$$eval('#log .row', (rs) => rs.map((r) => r.lastChild.textContent.trim()));
  assert.ok(log.includes('maqam update: quarter-flats [4, 11]'), log.join('\n'));
  assert.ok(log.includes('maqam -> bayat (quarter-flats [4])'), log.join('\n'));

  await page.click('#t-reset');
  await page.waitForFunction(() => document.getElementById('t-value').textContent === '0');
  android.close();
  await page.close();
});

function request(options) {
  return new Promise((resolve, reject) => {
    const req = http.request(options, (res) => { res.resume(); resolve(res.statusCode); });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

test('the page server refuses a wrong token, a foreign Host and a foreign Origin', async () => {
  const url = new URL(pageUrl);
  const token = url.searchParams.get('token');
  const base = { host: '127.0.0.1', port: Number(url.port) };
  const own = `127.0.0.1:${url.port}`;
  const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
                    'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };

  assert.equal(await request({ ...base, path: '/?token=' + token, headers: { Host: own } }), 200);
  assert.equal(await request({ ...base, path: '/?token=' + '0'.repeat(32), headers: { Host: own } }), 403);
  assert.equal(await request({ ...base, path: '/', headers: { Host: own } }), 403);
  assert.equal(await request({ ...base, path: '/?token=' + token, headers: { Host: 'evil.example' } }), 403);
  assert.equal(await request({ ...base, path: '/bridge?token=' + token,
                               headers: { ...upgrade, Host: own, Origin: 'http://' + own } }), 101);
  assert.equal(await request({ ...base, path: '/bridge?token=' + token,
                               headers: { ...upgrade, Host: own, Origin: 'http://evil.example' } }), 403);
  assert.equal(await request({ ...base, path: '/bridge?token=' + token,
                               headers: { ...upgrade, Host: own } }), 403);
});

test('the five commands answer over the page server, and bad arguments are refused', async () => {
  const page = await browser.newPage();
  await page.goto(pageUrl);
  const call = (cmd, args) => page.evaluate(([c, a]) => korvanda.invoke(c, a).then(
    (result) => ({ ok: true, result }), (error) => ({ ok: false, error })), [cmd, args]);

  const status = await call('get_status');
  assert.ok(status.ok);
  assert.equal(status.result.transpose, 0);
  assert.deepEqual(await call('nudge_transpose', { delta: -2 }), { ok: true, result: null });
  assert.equal((await call('get_status')).result.transpose, -2);
  assert.deepEqual(await call('reset_transpose'), { ok: true, result: null });
  assert.equal((await call('get_status')).result.transpose, 0);
  assert.deepEqual(await call('set_maqam', { name: 'rast' }), { ok: true, result: true });
  assert.deepEqual((await call('get_status')).result.flats, [4, 11]);
  assert.deepEqual(await call('set_maqam', { name: 'no such maqam' }), { ok: true, result: false });
  assert.deepEqual((await call('get_status')).result.flats, [4, 11]);
  assert.deepEqual(await call('select_keyboard', { name: 'Nord Stage 3' }), { ok: true, result: null });

  const refusals = [
    ['nudge_transpose', { delta: 1.5 }],
    ['nudge_transpose', { delta: 128 }],
    ['set_maqam', { name: 7 }],
    ['select_keyboard', {}],
    ['no_such_command', {}],
  ];
  for (const [cmd, args] of refusals) {
    const reply = await call(cmd, args);
    assert.equal(reply.ok, false, cmd + ' ' + JSON.stringify(args));
    assert.match(String(reply.error), /invalid argument|unknown command/);
  }
  await page.close();
});

// The output mode and depth as the page shows them, once it shows them.
async function shownSettings(page) {
  await page.waitForFunction(() => document.getElementById('s-cents').value !== '');
  return page.evaluate(() => ({
    mode: document.querySelector('#s-modes .chosen')?.dataset.mode,
    cents: document.getElementById('s-cents').value,
  }));
}

test('settings made in the page are kept for the next start; the command line wins for its run', async () => {
  let page = await browser.newPage();
  await page.goto(pageUrl);
  assert.deepEqual(await shownSettings(page), { mode: 'single', cents: '50' });
  assert.equal(existsSync(SETTINGS_FILE), false, 'nothing is written before a change');

  await page.click('#s-modes button[data-mode="mpe"]');
  await page.waitForFunction(() => document.querySelector('#s-modes .chosen')?.dataset.mode === 'mpe');
  await page.fill('#s-cents', '35');
  await page.dispatchEvent('#s-cents', 'change');
  const call = (cmd, args) => page.evaluate(([c, a]) => korvanda.invoke(c, a), [cmd, args]);
  await page.waitForFunction(() => document.getElementById('s-cents').value === '35');
  assert.deepEqual(await call('get_settings'), { output_mode: 'mpe', flat_cents: 35 });
  assert.equal(await call('set_output_mode', { mode: 'stereo' }), false);
  assert.equal(await call('set_flat_depth', { cents: 0 }), false);
  await page.close();

  // Stopped, the program has written the last change. Wine ends the program
  // at SIGTERM without calling its console handler, as if it were killed: on
  // Windows the test waits for the write before stopping it.
  const saved = '{"output_mode":"mpe","flat_cents":35}';
  if (WINDOWS) await fileHolds(SETTINGS_FILE, saved);
  await stopProgram();
  assert.equal(readFileSync(SETTINGS_FILE, 'utf8'), saved);

  // The next start shows them; --flat-cents counts for that run only.
  ({ child: program, url: pageUrl } = await startProgram(['--flat-cents', '20']));
  page = await browser.newPage();
  await page.goto(pageUrl);
  assert.deepEqual(await shownSettings(page), { mode: 'mpe', cents: '20' });
  await page.close();
  await stopProgram();
  assert.equal(readFileSync(SETTINGS_FILE, 'utf8'), saved);

  ({ child: program, url: pageUrl } = await startProgram());
  page = await browser.newPage();
  await page.goto(pageUrl);
  assert.deepEqual(await shownSettings(page), { mode: 'mpe', cents: '35' });
  await page.close();
});

test('a maqam of the player\'s own, saved and chosen through the page, tunes the keys', async () => {
  const page = await browser.newPage();
  await page.goto(pageUrl);
  const call = (cmd, args) => page.evaluate(([c, a]) => korvanda.invoke(c, a), [cmd, args]);
  const record = {
    name: 'Cairo rast',
    flats: [4, 11],
    natural: [0, 0, 0, -9, 0, 0, 0, 0, 0, 0, -10, 0],
    flat: [0, 0, 0, 0, -58, 0, 0, 0, 0, 0, 0, -44.5],
  };
  assert.equal(await call('save_maqam', record), true);
  await page.waitForSelector('#maqams button[data-maqam="Cairo rast"]');
  const listed = await call('get_maqams');
  assert.deepEqual(listed.map((m) => m.name),
                   ['rast', 'bayat', 'saba', 'hijaz', 'kurd', 'nahawand', 'Cairo rast']);
  assert.deepEqual(listed[6], { ...record, builtin: false, name: 'Cairo rast' });

  await page.click('#maqams button[data-maqam="Cairo rast"]');
  await page.waitForFunction(() =>
    document.querySelector('#maqams button[data-maqam="Cairo rast"]').classList.contains('chosen'));
  assert.deepEqual(await call('get_tuning'),
                   { maqam: 'Cairo rast', cents: [0, 0, 0, -9, -58, 0, 0, 0, 0, 0, -10, -44.5] });
  assert.deepEqual((await call('get_status')).flats, [4, 11]);
  await page.waitForFunction(() =>
    document.querySelector('#piano .key[data-pc="4"] .cents').textContent === '\u221258');
  const log = await page.$$eval('#log .row', (rs) => rs.map((r) => r.lastChild.textContent.trim()));
  assert.ok(log.includes('maqam saved: Cairo rast'), log.join('\n'));
  assert.ok(log.includes('maqam -> Cairo rast (quarter-flats [4, 11])'), log.join('\n'));

  // Kept beside the settings, for the next start.
  const file = join(KEPT_DIR, 'maqams.json');
  const deadline = Date.now() + 10000;
  while (!existsSync(file) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.equal(JSON.parse(readFileSync(file, 'utf8')).maqams[0].name, 'Cairo rast');
  await page.close();
});
