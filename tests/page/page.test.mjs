// The status page in headless Chromium, with a scripted stand-in for the page
// bridge: the test plays the back end, emitting events and recording calls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = fileURLToPath(new URL('../../', import.meta.url));
const INDEX = readFileSync(root + 'ui/index.html');
const ICON = readFileSync(root + 'ui/icon.png');
const ORIGIN = 'http://korvanda.test';

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.KVD_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
});
after(async () => { await browser?.close(); });

const SETTINGS = { output_mode: 'single', flat_cents: 50 };

// Opens the page with a fake bridge. getStatus: the record get_status
// resolves with, or undefined to make the call fail. getSettings: the record
// get_settings resolves with (the defaults unless given), or null to make the
// call fail; it fails along with get_status unless given. The fake answers
// set_output_mode and set_flat_depth as the back end does and emits
// "settings" after each change.
async function openPage(getStatus, getSettings) {
  const context = await browser.newContext();
  const page = await context.newPage();
  // Nothing leaves the browser: the two assets are served here, all else is refused.
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    if (url.pathname === '/') return route.fulfill({ body: INDEX, contentType: 'text/html' });
    if (url.pathname === '/icon.png') return route.fulfill({ body: ICON, contentType: 'image/png' });
    return route.fulfill({ status: 404, body: '' });
  });
  await page.clock.install();
  await page.addInitScript(([initial, initialSettings]) => {
    let settings = initialSettings;
    window.__calls = [];
    window.__listeners = {};
    window.korvanda = {
      invoke(cmd, args) {
        window.__calls.push({ cmd, args: args === undefined ? null : args });
        if (cmd === 'get_status') {
          return initial === null ? Promise.reject('state not managed') : Promise.resolve(initial);
        }
        if (cmd === 'get_settings') {
          return settings === null ? Promise.reject('state not managed')
                                   : Promise.resolve({ ...settings });
        }
        if (cmd === 'set_output_mode' || cmd === 'set_flat_depth') {
          const next = { ...(settings || {}) };
          if (cmd === 'set_output_mode') {
            if (!['single', 'mpe', 'mts'].includes(args.mode)) return Promise.resolve(false);
            next.output_mode = args.mode;
          } else {
            if (!(Number.isInteger(args.cents) && args.cents >= 1 && args.cents <= 99)) {
              return Promise.resolve(false);
            }
            next.flat_cents = args.cents;
          }
          if (JSON.stringify(next) !== JSON.stringify(settings)) {
            settings = next;
            Promise.resolve().then(() => window.__emit('settings', { ...next }));
          }
          return Promise.resolve(true);
        }
        return Promise.resolve(null);
      },
      listen(event, handler) {
        window.__calls.push({ cmd: 'listen:' + event, args: null });
        (window.__listeners[event] = window.__listeners[event] || []).push(handler);
      },
      // What the back end's page script lists (it is checked against the
      // engine's presets in the page routes' unit test).
      maqams: ['rast', 'bayat', 'saba', 'hijaz', 'kurd', 'nahawand'],
    };
    window.__emit = (event, payload) => (window.__listeners[event] || []).forEach((h) => h(payload));
  }, [getStatus === undefined ? null : getStatus,
      getSettings !== undefined ? getSettings : getStatus === undefined ? null : SETTINGS]);
  await page.goto(ORIGIN + '/');
  await page.waitForFunction(() => document.querySelectorAll('#log .row').length > 0);
  return { page, context };
}

const STATUS = {
  keyboard: null, keyboards_available: [], output: null, output_error: null,
  iphone: null, android_connected: false, flats: [], transpose: 0,
};
const status = (fields) => ({ ...STATUS, ...fields });
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
const calls = (page) => page.evaluate(() => window.__calls.filter((c) => !c.cmd.startsWith('listen:')));

// The visible state of the four cards, the transpose and the piano.
function readView(page) {
  return page.evaluate(() => {
    const card = (id) => {
      const c = document.getElementById('c-' + id);
      return {
        on: c.classList.contains('on'),
        err: c.classList.contains('err'),
        value: document.getElementById('v-' + id).textContent,
      };
    };
    return {
      kbd: { ...card('kbd'), hint: document.getElementById('h-kbd').textContent,
             chooser: !!document.querySelector('#v-kbd select') },
      out: card('out'), iph: card('iph'), and: card('and'),
      transpose: document.getElementById('t-value').textContent,
      resetDisabled: document.getElementById('t-reset').disabled,
      flats: [...document.querySelectorAll('#piano .key')].flatMap((k, pc) =>
        k.classList.contains('flat') ? [pc] : []),
    };
  });
}

test('at load: initial texts, twelve keys, six maqams, subscribed before get_status', async () => {
  const { page, context } = await openPage(undefined);
  const view = await readView(page);
  assert.deepEqual(view.kbd, { on: false, err: false, value: 'Searching…',
                               hint: "Plug your keyboard's USB into the PC", chooser: false });
  assert.deepEqual(view.out, { on: false, err: false, value: '—' });
  assert.deepEqual(view.iph, { on: false, err: false, value: 'Waiting…' });
  assert.deepEqual(view.and, { on: false, err: false, value: 'Waiting…' });
  assert.equal(view.transpose, '0');
  assert.equal(view.resetDisabled, true);
  assert.deepEqual(await page.$$eval('#piano .key .name', (ks) => ks.map((k) => k.textContent)),
                   ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B']);
  assert.deepEqual(await page.$$eval('#piano .key.black', (ks) => ks.map((k) => k.dataset.pc)),
                   ['1', '3', '6', '8', '10']);
  assert.deepEqual(await page.$$eval('#maqams button', (bs) => bs.map((b) => b.textContent)),
                   ['rast', 'bayat', 'saba', 'hijaz', 'kurd', 'nahawand']);
  assert.deepEqual(await page.evaluate(() => window.__calls.map((c) => c.cmd)),
                   ['listen:status', 'listen:log', 'listen:note', 'listen:settings', 'get_status',
                    'get_settings']);
  assert.deepEqual(await page.$$eval('#log .row', (rs) => rs.map((r) => r.lastChild.textContent)),
                   ['  Korvanda ready.']);
  assert.equal(await page.title(), 'Korvanda');
  // get_status failed: the page waits for the first status event.
  await emit(page, 'status', status({ output: 'Korvanda' }));
  assert.deepEqual((await readView(page)).out, { on: true, err: false, value: 'Korvanda' });
  await context.close();
});

test('a status record restyles every card, the transpose and the piano', async () => {
  const { page, context } = await openPage(status({}));
  const cases = [
    [status({ keyboard: 'KeyStep 37', keyboards_available: ['KeyStep 37'], output: 'Korvanda',
              iphone: 'Studio iPhone', android_connected: true, flats: [4, 11], transpose: 3 }),
     { kbd: { on: true, err: false, value: 'KeyStep 37', hint: 'Playing through the bridge', chooser: false },
       out: { on: true, err: false, value: 'Korvanda' },
       iph: { on: true, err: false, value: 'Studio iPhone' },
       and: { on: true, err: false, value: 'Connected (Wi-Fi)' },
       transpose: '+3', resetDisabled: false, flats: [4, 11] }],
    [status({ output: null, output_error: 'virtualMIDI driver not installed - retrying...',
              transpose: -5, flats: [1] }),
     { kbd: { on: false, err: false, value: 'Searching…', hint: "Plug your keyboard's USB into the PC", chooser: false },
       out: { on: false, err: true, value: 'Driver missing' },
       iph: { on: false, err: false, value: 'Waiting…' },
       and: { on: false, err: false, value: 'Waiting…' },
       transpose: '-5', resetDisabled: false, flats: [1] }],
    [status({ output: '', transpose: 0, flats: [] }),
     { kbd: { on: false, err: false, value: 'Searching…', hint: "Plug your keyboard's USB into the PC", chooser: false },
       out: { on: false, err: true, value: 'Driver missing' },
       iph: { on: false, err: false, value: 'Waiting…' },
       and: { on: false, err: false, value: 'Waiting…' },
       transpose: '0', resetDisabled: true, flats: [] }],
  ];
  for (const [record, expected] of cases) {
    await emit(page, 'status', record);
    assert.deepEqual(await readView(page), expected, JSON.stringify(record));
  }
  await context.close();
});

test('keyboard chooser: shown once, not rebuilt, re-offered after unplugging', async () => {
  const { page, context } = await openPage(status({ keyboards_available: ['Alpha <i>', 'Beta'] }));
  const options = () => page.$$eval('#v-kbd select option', (os) => os.map((o) => [o.textContent, o.value]));
  assert.deepEqual(await options(), [['Which is your keyboard?', ''], ['Alpha <i>', 'Alpha <i>'], ['Beta', 'Beta']]);
  await page.evaluate(() => { document.querySelector('#v-kbd select').dataset.first = 'yes'; });

  // Further records with other names leave the list on show alone.
  await emit(page, 'status', status({ keyboards_available: ['Gamma', 'Delta', 'Epsilon'] }));
  assert.equal(await page.$eval('#v-kbd select', (s) => s.dataset.first), 'yes');
  assert.equal((await options()).length, 3);
  // Exactly one keyboard found and not connected: unchanged as well.
  await emit(page, 'status', status({ keyboards_available: ['Gamma'] }));
  assert.equal(await page.$eval('#v-kbd select', (s) => s.dataset.first), 'yes');

  await page.selectOption('#v-kbd select', '');
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === 'select_keyboard'), []);
  await page.selectOption('#v-kbd select', 'Alpha <i>');
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === 'select_keyboard'),
                   [{ cmd: 'select_keyboard', args: { name: 'Alpha <i>' } }]);
  assert.equal((await readView(page)).kbd.chooser, true, 'the page waits for the status');

  // Every keyboard unplugged, then two new ones: offered again with the new names.
  await emit(page, 'status', status({ keyboards_available: [] }));
  assert.deepEqual((await readView(page)).kbd,
                   { on: false, err: false, value: 'Searching…', hint: "Plug your keyboard's USB into the PC", chooser: false });
  await emit(page, 'status', status({ keyboards_available: ['Gamma', 'Delta'] }));
  assert.deepEqual((await options()).map((o) => o[0]), ['Which is your keyboard?', 'Gamma', 'Delta']);

  await emit(page, 'status', status({ keyboard: 'Delta', keyboards_available: ['Gamma', 'Delta'] }));
  assert.deepEqual((await readView(page)).kbd,
                   { on: true, err: false, value: 'Delta', hint: 'Playing through the bridge', chooser: false });
  await context.close();
});

test('buttons send their commands and change nothing by themselves', async () => {
  const { page, context } = await openPage(status({ transpose: 2 }));
  await page.click('#t-plus');
  await page.click('#t-minus');
  await page.click('#t-reset');
  await page.click('#maqams button[data-maqam="saba"]');
  assert.deepEqual(await calls(page), [
    { cmd: 'get_status', args: null },
    { cmd: 'get_settings', args: null },
    { cmd: 'nudge_transpose', args: { delta: 1 } },
    { cmd: 'nudge_transpose', args: { delta: -1 } },
    { cmd: 'reset_transpose', args: null },
    { cmd: 'set_maqam', args: { name: 'saba' } },
  ]);
  assert.equal((await readView(page)).transpose, '+2');
  await context.close();
});

test('a note flashes its pitch class for 180 ms, each strike with its own timer', async () => {
  const { page, context } = await openPage(status({ flats: [1] }));
  // From here on time moves only when the test moves it.
  await page.clock.pauseAt(new Date(Date.now() + 60_000));
  const played = () => page.$$eval('#piano .key.played', (ks) => ks.map((k) => Number(k.dataset.pc)));
  await emit(page, 'note', [61, 63, -50]);
  assert.deepEqual(await played(), [1]);
  await page.clock.runFor(179);
  assert.deepEqual(await played(), [1]);
  await page.clock.runFor(1);
  assert.deepEqual(await played(), []);
  assert.deepEqual((await readView(page)).flats, [1], 'the flat look stays');

  await emit(page, 'note', [60, 60, 0]);
  await page.clock.runFor(100);
  await emit(page, 'note', [72, 72, 0]);
  await page.clock.runFor(80);
  assert.deepEqual(await played(), [], 'a second strike does not extend the first');
  await context.close();
});

test('the log keeps 200 rows, shows the newest and inserts text, never markup', async () => {
  const { page, context } = await openPage(status({}));
  await emit(page, 'log', '<img src=x onerror="window.__pwned=1"> <b>bold</b>');
  for (let i = 1; i <= 200; i++) await emit(page, 'log', 'line ' + i);
  const rows = await page.$$eval('#log .row', (rs) => rs.map((r) => ({
    time: r.firstChild.tagName === 'B' && r.firstChild.textContent.length > 0,
    text: r.lastChild.textContent,
    elements: r.querySelectorAll('*').length,
  })));
  assert.equal(rows.length, 200);
  assert.equal(rows[0].text, '  line 1', 'the ready line and the markup line were pushed out');
  assert.equal(rows[199].text, '  line 200');
  assert.ok(rows.every((r) => r.time && r.elements === 1));
  const scrolled = await page.$eval('#log', (l) => l.scrollTop + l.clientHeight >= l.scrollHeight - 1);
  assert.ok(scrolled, 'the newest row is in view');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  await emit(page, 'log', '<b>literal</b>');
  assert.equal(await page.$eval('#log .row:last-child', (r) => r.lastChild.textContent), '  <b>literal</b>');
  await context.close();
});

// The output mode and quarter-flat depth as the page shows them.
function readSettings(page) {
  return page.evaluate(() => ({
    chosen: [...document.querySelectorAll('#s-modes button')]
      .filter((b) => b.classList.contains('chosen') && b.getAttribute('aria-pressed') === 'true')
      .map((b) => b.dataset.mode),
    need: document.getElementById('s-need').textContent,
    cents: document.getElementById('s-cents').value,
  }));
}

const NEEDS = {
  single: 'In the DAW: any instrument — Korvanda sets its pitch-bend range to ±2 semitones when the port opens',
  mpe: 'In the DAW: an MPE instrument — lower zone, 15 member channels, ±48 semitone member bend range',
  mts: 'In the DAW: an instrument that follows MIDI Tuning Standard real-time tuning',
};

test('settings: shown from get_settings and every settings event, with what the instrument needs', async () => {
  const { page, context } = await openPage(status({}), { output_mode: 'mpe', flat_cents: 35 });
  assert.deepEqual(await page.$$eval('#s-modes button', (bs) => bs.map((b) => [b.dataset.mode, b.textContent])),
                   [['single', 'Single'], ['mpe', 'MPE'], ['mts', 'MTS']]);
  assert.deepEqual(await readSettings(page), { chosen: ['mpe'], need: NEEDS.mpe, cents: '35' });

  const cases = [
    [{ output_mode: 'mts', flat_cents: 35 }, { chosen: ['mts'], need: NEEDS.mts, cents: '35' }],
    [{ output_mode: 'single', flat_cents: 1 }, { chosen: ['single'], need: NEEDS.single, cents: '1' }],
    [{ output_mode: 'single', flat_cents: 99 }, { chosen: ['single'], need: NEEDS.single, cents: '99' }],
    // What is not a setting is passed over, field by field.
    [{ output_mode: 'poly', flat_cents: 60 }, { chosen: ['single'], need: NEEDS.single, cents: '60' }],
    [{ output_mode: 'mpe', flat_cents: 0 }, { chosen: ['mpe'], need: NEEDS.mpe, cents: '60' }],
    [{ output_mode: 'MTS', flat_cents: '40' }, { chosen: ['mpe'], need: NEEDS.mpe, cents: '60' }],
    [{ output_mode: 'mts', flat_cents: 40.5 }, { chosen: ['mts'], need: NEEDS.mts, cents: '60' }],
    [null, { chosen: ['mts'], need: NEEDS.mts, cents: '60' }],
  ];
  for (const [record, expected] of cases) {
    await emit(page, 'settings', record);
    assert.deepEqual(await readSettings(page), expected, JSON.stringify(record));
  }
  await context.close();
});

test('settings: nothing chosen until the back end says, then the first settings event fills them', async () => {
  const { page, context } = await openPage(undefined);
  assert.deepEqual(await readSettings(page), { chosen: [], need: '', cents: '' });
  await emit(page, 'settings', { output_mode: 'single', flat_cents: 50 });
  assert.deepEqual(await readSettings(page), { chosen: ['single'], need: NEEDS.single, cents: '50' });
  await context.close();
});

test('settings: the controls send their commands and the page follows the settings event', async () => {
  const { page, context } = await openPage(status({}));
  assert.deepEqual(await readSettings(page), { chosen: ['single'], need: NEEDS.single, cents: '50' });
  const settingsCalls = async () => (await calls(page)).filter((c) => c.cmd.startsWith('set_'));

  await page.click('#s-modes button[data-mode="mts"]');
  await page.waitForFunction(() => document.querySelector('#s-modes .chosen')?.dataset.mode === 'mts');
  assert.deepEqual(await readSettings(page), { chosen: ['mts'], need: NEEDS.mts, cents: '50' });
  await page.click('#s-modes button[data-mode="mpe"]');
  await page.waitForFunction(() => document.querySelector('#s-modes .chosen')?.dataset.mode === 'mpe');

  await page.fill('#s-cents', '64');
  await page.dispatchEvent('#s-cents', 'change');
  await page.waitForFunction(() => document.getElementById('s-cents').value === '64');
  // Not a whole number from 1 to 99: nothing is sent and the depth in use comes back.
  for (const typed of ['0', '100', '40.5', '', '-3', '1e1']) {
    await page.fill('#s-cents', typed);
    await page.dispatchEvent('#s-cents', 'change');
    assert.equal(await page.$eval('#s-cents', (f) => f.value), '64', JSON.stringify(typed));
  }
  await page.fill('#s-cents', '07');
  await page.dispatchEvent('#s-cents', 'change');
  await page.waitForFunction(() => document.getElementById('s-cents').value === '7');

  assert.deepEqual(await settingsCalls(), [
    { cmd: 'set_output_mode', args: { mode: 'mts' } },
    { cmd: 'set_output_mode', args: { mode: 'mpe' } },
    { cmd: 'set_flat_depth', args: { cents: 64 } },
    { cmd: 'set_flat_depth', args: { cents: 7 } },
  ]);
  assert.deepEqual(await readSettings(page), { chosen: ['mpe'], need: NEEDS.mpe, cents: '7' });
  await context.close();
});

test('settings: a mode button changes nothing by itself', async () => {
  // A back end that takes the command but never sends the event.
  const { page, context } = await openPage(status({}));
  await page.evaluate(() => { window.__emit = () => {}; });
  await page.click('#s-modes button[data-mode="mts"]');
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === 'set_output_mode'),
                   [{ cmd: 'set_output_mode', args: { mode: 'mts' } }]);
  assert.deepEqual(await readSettings(page), { chosen: ['single'], need: NEEDS.single, cents: '50' });
  await context.close();
});
