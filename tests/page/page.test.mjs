// The status page in headless Chromium, with a scripted stand-in for the page
// server: the test plays the back end, emitting events and recording calls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';

const root = fileURLToPath(new URL('../../', import.meta.url));
const INDEX = readFileSync(root + 'ui/index.html');
const ICON = readFileSync(root + 'ui/icon.png');
const ORIGIN = 'http://korvanda.test';

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

const SETTINGS = { output_mode: 'single', flat_cents: 50 };

// Opens the page with a fake page server. getStatus: the record get_status
// resolves with, or undefined to make the call fail. getSettings: the record
// get_settings resolves with (the defaults unless given), or null to make the
// call fail; it fails along with get_status unless given. The fake answers
// set_output_mode and set_flat_depth as the back end does and emits
// "settings" after each change.
// maqams: the back end's maqams. own: the player's own records ({name, flats,
// natural, flat}); inUse: the name of the maqam in use (null unless given);
// fail: true to make get_maqams and get_tuning fail (they fail along with
// get_status unless given). The fake keeps the own maqams and the maqam in
// use, answers get_maqams, get_tuning, set_maqam, save_maqam, delete_maqam,
// import_scala and export_scala as the back end does, logs why it refuses,
// and emits "maqams", "tuning" and "status" after each change. The built-ins
// sound natural at 0 and flat at minus the quarter-flat depth.
// phone: record, what get_phone_page resolves with (it answers null unless
// given); scale, the display's device pixels per CSS pixel (1 unless given);
// width, the window's in CSS pixels (1280 unless given).
async function openPage(getStatus, getSettings, maqams = {}, phone = {}) {
  const context = await browser.newContext({
    deviceScaleFactor: phone.scale || 1, viewport: { width: phone.width || 1280, height: 720 },
  });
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
  await page.addInitScript(([initial, initialSettings, backEnd]) => {
    let settings = initialSettings;
    let statusNow = initial;
    const BUILTINS = { rast: [4, 11], bayat: [4], saba: [4], hijaz: [], kurd: [], nahawand: [] };
    const copy = (value) => JSON.parse(JSON.stringify(value));
    let own = copy(backEnd.own);
    let inUse = backEnd.inUse;
    let flags = initial && Array.isArray(initial.flats) ? initial.flats.slice() : [];
    const depth = () => (settings && settings.flat_cents) || 50;
    const zeros = () => new Array(12).fill(0);
    const list = () => [
      ...Object.entries(BUILTINS).map(([name, flats]) => ({
        name, builtin: true, flats, natural: zeros(), flat: new Array(12).fill(-depth()) })),
      ...own.map((m) => ({ name: m.name, builtin: false, flats: m.flats, natural: m.natural, flat: m.flat })),
    ];
    const find = (name) => list().find((m) => m.name === name);
    const tuning = () => {
      const m = find(inUse);
      const cents = [...Array(12).keys()].map((pc) => flags.includes(pc) ? (m ? m.flat[pc] : -depth())
                                                                      : (m ? m.natural[pc] : 0));
      return { maqam: m ? inUse : null, cents };
    };
    const later = (event, payload) => Promise.resolve().then(() => window.__emit(event, payload));
    const refuse = (why) => { later('log', why); return Promise.resolve(false); };
    const badName = (name) => {
      if (typeof name !== 'string' || [...name].length < 1 || [...name].length > 40 ||
          /[\u0000-\u001f\u007f-\u009f]/.test(name)) return 'the name is not 1 to 40 characters of text';
      if (name in BUILTINS) return 'the name is a built-in\'s';
      if (!own.some((m) => m.name === name) && own.length >= 64) return 'already 64 maqams of your own';
      return null;
    };
    const badRow = (row) => !Array.isArray(row) || row.length !== 12 ||
      !row.every((c) => typeof c === 'number' && Math.abs(c) <= 100);
    const keep = (record) => {
      const i = own.findIndex((m) => m.name === record.name);
      if (i === -1) own.push(record); else own[i] = record;
      later('maqams', list());
      if (record.name === inUse) later('tuning', tuning());
    };
    const fails = backEnd.fail !== undefined ? backEnd.fail : initial === null;
    window.__exported = [];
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
            const deeper = next.flat_cents !== depth();
            settings = next;
            later('settings', { ...next });
            if (deeper) later('tuning', tuning());
          }
          return Promise.resolve(true);
        }
        if (cmd === 'get_maqams') return fails ? Promise.reject('state not managed') : Promise.resolve(list());
        if (cmd === 'get_tuning') return fails ? Promise.reject('state not managed') : Promise.resolve(tuning());
        if (cmd === 'get_phone_page') return Promise.resolve(backEnd.phone);
        if (cmd === 'set_maqam') {
          const m = find(args.name);
          if (!m) return refuse('no maqam named ' + args.name);
          inUse = m.name;
          flags = m.flats.slice();
          if (statusNow) {
            statusNow = { ...statusNow, flats: flags.slice() };
            later('status', { ...statusNow });
          }
          later('tuning', tuning());
          return Promise.resolve(true);
        }
        if (cmd === 'save_maqam') {
          const why = badName(args.name) ||
            (!Array.isArray(args.flats) || !args.flats.every((pc) => Number.isInteger(pc) && pc >= 0 && pc <= 11)
              ? 'flats is not a list of pitch classes 0 to 11' : null) ||
            (badRow(args.natural) ? 'natural is not 12 numbers from -100 to 100' : null) ||
            (badRow(args.flat) ? 'flat is not 12 numbers from -100 to 100' : null);
          if (why) return refuse('maqam not saved: ' + why);
          const tenth = (c) => Math.round(c * 10) / 10;
          keep({ name: args.name, flats: [...new Set(args.flats)].sort((a, b) => a - b),
                 natural: args.natural.map(tenth), flat: args.flat.map(tenth) });
          return Promise.resolve(true);
        }
        if (cmd === 'delete_maqam') {
          const i = own.findIndex((m) => m.name === args.name);
          if (i === -1) return refuse('maqam not deleted: no maqam of your own named ' + args.name);
          own.splice(i, 1);
          later('maqams', list());
          return Promise.resolve(true);
        }
        if (cmd === 'import_scala') {
          // The stand-in reads no Scala: a scale without a "!" comment line
          // first is taken as unreadable, any other as 12-TET.
          const why = badName(args.name) || (typeof args.scl !== 'string' || !args.scl.startsWith('!')
            ? 'not a Scala scale' : null) || (args.kbm !== null && typeof args.kbm !== 'string'
            ? 'not a keyboard map' : null);
          if (why) return refuse('Scala file not imported: ' + why);
          keep({ name: args.name, flats: [], natural: zeros(), flat: zeros() });
          return Promise.resolve(true);
        }
        if (cmd === 'export_scala') {
          const m = find(args.name);
          if (!m) return refuse('not exported: no maqam named ' + args.name);
          const files = {
            scl: '! ' + m.name + '.scl\n' + m.name + '\n 12\n!\n' +
              m.natural.slice(1).map((c, i) => ' ' + ((i + 1) * 100 + c).toFixed(1)).join('\n') + '\n 2/1\n',
            kbm: '! ' + m.name + '.kbm\n0\n0\n127\n60\n69\n440.0\n12\n' +
              [...Array(12).keys()].map(String).join('\n') + '\n',
          };
          window.__exported.push(files);
          return Promise.resolve(files);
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
      getSettings !== undefined ? getSettings : getStatus === undefined ? null : SETTINGS,
      { own: maqams.own || [], inUse: maqams.inUse === undefined ? null : maqams.inUse, fail: maqams.fail,
        phone: phone.record === undefined ? null : phone.record }]);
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
                   ['listen:status', 'listen:log', 'listen:note', 'listen:settings', 'listen:maqams',
                    'listen:tuning', 'listen:phone_page', 'get_status', 'get_settings', 'get_maqams',
                    'get_tuning', 'get_phone_page']);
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
    { cmd: 'get_maqams', args: null },
    { cmd: 'get_tuning', args: null },
    { cmd: 'get_phone_page', args: null },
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

// Maqams at their own intonation: cents per key, the player's own maqams,
// the editor, Scala import and export.
const PRESETS = ['rast', 'bayat', 'saba', 'hijaz', 'kurd', 'nahawand'];
const ZEROS = new Array(12).fill(0);
// Twelve cents: `fill` everywhere but the pitch classes given.
const cents = (given = {}, fill = 0) => ZEROS.map((_, pc) => (pc in given ? given[pc] : fill));
const ALEPPO = { name: 'Rast of Aleppo', flats: [4, 11], natural: cents({ 2: 4, 5: -2, 7: 2 }),
                 flat: cents({ 4: -58.5, 11: -45 }, -50) };
const OTHER = { name: 'Ouşşak', flats: [2], natural: ZEROS, flat: cents({ 2: -35 }, -50) };
// A maqams list as the back end sends it.
const builtinRecords = () => PRESETS.map((name) => ({
  name, builtin: true, flats: { rast: [4, 11], bayat: [4], saba: [4] }[name] || [],
  natural: ZEROS, flat: cents({}, -50) }));
const ownRecord = (m) => ({ name: m.name, builtin: false, flats: m.flats, natural: m.natural, flat: m.flat });

const readCents = (page) => page.$$eval('#piano .key .cents', (ks) => ks.map((k) => k.textContent));
const readMaqams = (page) => page.$$eval('#maqams button', (bs) => bs.map((b) => ({
  name: b.textContent, own: b.classList.contains('own'), chosen: b.getAttribute('aria-pressed') === 'true' })));
const maqamRow = (own = [], chosen = null) => [
  ...PRESETS.map((name) => ({ name, own: false, chosen: name === chosen })),
  ...own.map((name) => ({ name, own: true, chosen: name === chosen })),
];
const callsOf = async (page, cmd) => (await calls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
const lastLog = (page) => page.$eval('#log .row:last-child', (r) => r.lastChild.textContent.trim());
const waitText = (page, id, text) => page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t,
                                                          [id, text]);

test('tuning: each key shows its cents from get_tuning and follows every tuning event', async () => {
  const { page, context } = await openPage(status({ flats: [4, 11] }), undefined,
                                           { own: [ALEPPO], inUse: 'Rast of Aleppo' });
  await page.waitForFunction(() => document.querySelector('#piano .key .cents').textContent !== '');
  assert.deepEqual(await readCents(page),
                   ['+0', '+0', '+4', '+0', '−58.5', '−2', '+0', '+2', '+0', '+0', '+0', '−45']);
  assert.deepEqual(await readMaqams(page), maqamRow(['Rast of Aleppo'], 'Rast of Aleppo'));

  const cases = [
    [{ maqam: 'saba', cents: cents({ 4: -50 }) },
     ['+0', '+0', '+0', '+0', '−50', '+0', '+0', '+0', '+0', '+0', '+0', '+0'], 'saba'],
    // To a tenth, the sign always shown, half-sharp as a plus.
    [{ maqam: null, cents: [12.34, -0.04, 100, -100, 0.05, -0.05, 58, -58.96, 49.99, 0.1, -12.25, 3] },
     ['+12.3', '+0', '+100', '−100', '+0.1', '+0', '+58', '−59', '+50', '+0.1', '−12.2', '+3'], null],
    [{ maqam: 'rast', cents: cents({ 4: -50, 11: -50 }) },
     ['+0', '+0', '+0', '+0', '−50', '+0', '+0', '+0', '+0', '+0', '+0', '−50'], 'rast'],
  ];
  const passedOver = [
    { maqam: 'saba', cents: ZEROS.slice(1) },
    { maqam: 'saba', cents: [...ZEROS.slice(1), '7'] },
    { maqam: 'saba', cents: [...ZEROS.slice(1), 100.5] },
    { maqam: 7, cents: ZEROS },
    { cents: ZEROS },
    null,
  ];
  for (const [record, shown, chosen] of cases) {
    await emit(page, 'tuning', record);
    assert.deepEqual(await readCents(page), shown, JSON.stringify(record));
    assert.deepEqual(await readMaqams(page), maqamRow(['Rast of Aleppo'], chosen), JSON.stringify(record));
  }
  for (const record of passedOver) {
    await emit(page, 'tuning', record);
    assert.deepEqual(await readCents(page), cases[2][1], JSON.stringify(record));
    assert.deepEqual(await readMaqams(page), maqamRow(['Rast of Aleppo'], 'rast'), JSON.stringify(record));
  }

  // The depth changes how the presets' flagged pitch classes sound.
  await page.click('#maqams button[data-maqam="rast"]');
  await page.fill('#s-cents', '35');
  await page.dispatchEvent('#s-cents', 'change');
  await page.waitForFunction(() => document.querySelectorAll('#piano .key .cents')[4].textContent === '−35');
  assert.deepEqual(await readCents(page),
                   ['+0', '+0', '+0', '+0', '−35', '+0', '+0', '+0', '+0', '+0', '+0', '−35']);
  await context.close();
});

test('tuning: a failed get_tuning leaves the keys without cents until the first tuning event', async () => {
  const { page, context } = await openPage(status({}), undefined, { fail: true });
  assert.deepEqual(await readCents(page), ZEROS.map(() => ''));
  assert.deepEqual(await page.$$eval('#piano .key .name', (ks) => ks.map((k) => k.textContent)),
                   ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B']);
  await emit(page, 'tuning', { maqam: 'bayat', cents: cents({ 4: -50 }) });
  assert.deepEqual(await readCents(page), cents({ 4: '−50' }, '+0'));
  assert.deepEqual(await readMaqams(page), maqamRow([], 'bayat'));
  await context.close();
});

test('own maqams: listed after get_maqams and every maqams event, chosen with set_maqam', async () => {
  const { page, context } = await openPage(status({}), undefined, { own: [ALEPPO] });
  await page.waitForFunction(() => document.querySelectorAll('#maqams button').length === 7);
  assert.deepEqual(await readMaqams(page), maqamRow(['Rast of Aleppo']));

  await page.click('#maqams button[data-maqam="Rast of Aleppo"]');
  await page.waitForFunction(() => document.querySelector('#maqams .chosen')?.dataset.maqam === 'Rast of Aleppo');
  assert.deepEqual(await callsOf(page, 'set_maqam'), [{ name: 'Rast of Aleppo' }]);
  // The back end flagged the maqam's pitch classes and said how they sound.
  assert.deepEqual(await readCents(page),
                   ['+0', '+0', '+4', '+0', '−58.5', '−2', '+0', '+2', '+0', '+0', '+0', '−45']);
  assert.deepEqual((await readView(page)).flats, [4, 11]);

  const broken = { ...ownRecord(OTHER), name: 'Broken', natural: ZEROS.slice(1) };
  const cases = [
    [[...builtinRecords(), ownRecord(ALEPPO), ownRecord(OTHER)], ['Rast of Aleppo', 'Ouşşak']],
    [[...builtinRecords(), ownRecord({ ...OTHER, name: '<b>x</b>' }), broken, ownRecord(OTHER)],
     ['<b>x</b>', 'Ouşşak']],
    [builtinRecords(), []],
    // Not a list: what is on show stays.
    ['rast', []],
    [null, []],
  ];
  for (const [list, own] of cases) {
    await emit(page, 'maqams', list);
    assert.deepEqual(await readMaqams(page), maqamRow(own, 'Rast of Aleppo'), JSON.stringify(list));
  }
  await emit(page, 'maqams', [...builtinRecords(), ownRecord(OTHER)]);
  assert.equal(await page.$eval('#maqams', (m) => m.querySelectorAll('*').length), 7, 'names are text');
  await page.click('#maqams button[data-maqam="Ouşşak"]');
  assert.deepEqual(await callsOf(page, 'set_maqam'), [{ name: 'Rast of Aleppo' }, { name: 'Ouşşak' }]);
  await context.close();
});

test('own maqams: a failed get_maqams leaves the six presets, a maqams event brings the own', async () => {
  const { page, context } = await openPage(status({}), undefined, { fail: true });
  assert.deepEqual(await readMaqams(page), maqamRow());
  await emit(page, 'maqams', [...builtinRecords(), ownRecord(ALEPPO)]);
  assert.deepEqual(await readMaqams(page), maqamRow(['Rast of Aleppo']));
  await page.click('#maqams button[data-maqam="kurd"]');
  assert.deepEqual(await callsOf(page, 'set_maqam'), [{ name: 'kurd' }]);
  await page.waitForFunction(() => document.querySelector('#maqams .chosen')?.dataset.maqam === 'kurd');
  assert.deepEqual(await readCents(page), ZEROS.map(() => '+0'));
  await context.close();
});

// What the editor holds: the name, the flagged pitch classes and the two rows as typed.
function readEditor(page) {
  return page.evaluate(() => {
    const row = (r) => [...document.querySelectorAll(`#e-table tr[data-row="${r}"] input`)];
    return {
      name: document.getElementById('e-name').value,
      flats: row('flag').flatMap((f, pc) => (f.checked ? [pc] : [])),
      natural: row('natural').map((f) => f.value),
      flat: row('flat').map((f) => f.value),
    };
  });
}
const typed = (m) => ({ name: m.name, flats: m.flats, natural: m.natural.map(String), flat: m.flat.map(String) });

async function openEditor(page) {
  // By keyboard: the edit button takes Enter.
  await page.focus('#m-edit');
  await page.keyboard.press('Enter');
  assert.equal(await page.$eval('#m-dialog', (d) => d.open), true);
}
async function loadInEditor(page, name) {
  await page.selectOption('#e-from', name);
  await page.click('#e-load');
}

test('editor: every control has a label, it opens on the maqam in use and closes with Escape', async () => {
  const { page, context } = await openPage(status({ flats: [4, 11] }), undefined,
                                           { own: [ALEPPO], inUse: 'Rast of Aleppo' });
  await page.waitForFunction(() => document.querySelectorAll('#maqams button').length === 7);
  await openEditor(page);
  assert.deepEqual(await readEditor(page), typed(ALEPPO));
  const unnamed = await page.$$eval('#m-dialog input, #m-dialog select, #m-dialog button', (cs) => cs
    .filter((c) => !(c.getAttribute('aria-label') || [...(c.labels || [])].some((l) => l.textContent.trim()) ||
                     (c.tagName === 'BUTTON' && c.textContent.trim())))
    .map((c) => c.outerHTML));
  assert.deepEqual(unnamed, []);
  assert.equal(await page.$$eval('#m-dialog input', (cs) => cs.length), 12 * 3 + 4);
  assert.equal(await page.getByLabel('F# natural cents').inputValue(), '0');
  assert.equal(await page.getByLabel('E flat cents').inputValue(), '-58.5');
  assert.equal(await page.getByLabel('B quarter-flat').isChecked(), true);
  // Start-from offers the maqam in use and every listed maqam.
  assert.deepEqual(await page.$$eval('#e-from option', (os) => os.map((o) => o.value)),
                   ['', ...PRESETS, 'Rast of Aleppo']);
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#m-dialog', (d) => d.open), false);
  await page.click('#m-edit');
  await page.click('#m-close');
  assert.equal(await page.$eval('#m-dialog', (d) => d.open), false);
  await context.close();
});

test('editor: saves the record to tenths with the flagged pitch classes', async () => {
  const { page, context } = await openPage(status({ flats: [4, 11] }), undefined,
                                           { own: [ALEPPO], inUse: 'Rast of Aleppo' });
  await page.waitForFunction(() => document.querySelectorAll('#maqams button').length === 7);
  await openEditor(page);
  // A preset comes without its name: it is saved under one of the player's.
  await loadInEditor(page, 'rast');
  assert.deepEqual(await readEditor(page),
                   { name: '', flats: [4, 11], natural: ZEROS.map(String), flat: cents({}, -50).map(String) });
  const edits = [
    ['E natural cents', '-3.14'], ['E flat cents', '-58.06'], ['D# flat cents', '99.95'],
    ['G natural cents', '-0.04'], ['C natural cents', '7'], ['A flat cents', '12.25'],
  ];
  for (const [label, value] of edits) await page.getByLabel(label, { exact: true }).fill(value);
  await page.getByLabel('A quarter-flat').check();
  await page.getByLabel('B quarter-flat').uncheck();
  await page.fill('#e-name', 'Rast 2');
  await page.click('#e-save');
  await waitText(page, 'e-said', 'Saved “Rast 2”.');
  assert.deepEqual(await callsOf(page, 'save_maqam'), [{
    name: 'Rast 2', flats: [4, 9],
    natural: cents({ 0: 7, 4: -3.1, 7: 0 }),
    flat: cents({ 3: 100, 4: -58.1, 9: 12.3 }, -50),
  }]);
  await page.waitForFunction(() => document.querySelectorAll('#maqams button.own').length === 2);
  assert.deepEqual(await readMaqams(page), maqamRow(['Rast of Aleppo', 'Rast 2'], 'Rast of Aleppo'));

  // Saved again under the name of the maqam in use: the keys follow.
  await loadInEditor(page, 'Rast of Aleppo');
  assert.deepEqual(await readEditor(page), typed(ALEPPO));
  await page.getByLabel('E flat cents').fill('-55.5');
  await page.click('#e-save');
  await page.waitForFunction(() => document.querySelectorAll('#piano .key .cents')[4].textContent === '−55.5');
  assert.equal((await callsOf(page, 'save_maqam'))[1].flat[4], -55.5);
  assert.equal(await page.$eval('#e-said', (s) => s.classList.contains('refused')), false);
  await context.close();
});

test('editor: a refused or impossible record shows why it was not saved', async () => {
  const { page, context } = await openPage(status({}), undefined, { own: [ALEPPO] });
  await page.waitForFunction(() => document.querySelectorAll('#maqams button').length === 7);
  await openEditor(page);
  const cases = [
    // name, edits, what the page says, what the back end logged (null: nothing sent)
    ['rast', [], 'Not saved: Korvanda refused “rast”; the log below says why.',
     "maqam not saved: the name is a built-in's"],
    ['x'.repeat(41), [], `Not saved: Korvanda refused “${'x'.repeat(41)}”; the log below says why.`,
     'maqam not saved: the name is not 1 to 40 characters of text'],
    ['Fine', [['C natural cents', '100.1']], 'Not saved: C natural is not a number from −100 to +100.', null],
    ['Fine', [['G flat cents', '']], 'Not saved: G flat is not a number from −100 to +100.', null],
    ['Fine', [['B flat cents', '-101']], 'Not saved: B flat is not a number from −100 to +100.', null],
    ['', [], 'Not saved: give it a name.', null],
  ];
  let sent = 0;
  for (const [name, edits, said, logged] of cases) {
    await loadInEditor(page, 'Rast of Aleppo');
    for (const [label, value] of edits) await page.getByLabel(label, { exact: true }).fill(value);
    await page.fill('#e-name', name);
    await page.click('#e-save');
    await waitText(page, 'e-said', said);
    assert.equal(await page.$eval('#e-said', (s) => s.classList.contains('refused')), true, said);
    if (logged !== null) {
      sent += 1;
      await page.waitForFunction((t) => document.querySelector('#log .row:last-child').textContent.endsWith(t), logged);
    }
    assert.equal((await callsOf(page, 'save_maqam')).length, sent, said);
  }
  assert.deepEqual(await readMaqams(page), maqamRow(['Rast of Aleppo']));
  await context.close();
});

test('editor: Delete removes an own maqam and shows a refusal', async () => {
  const { page, context } = await openPage(status({}), undefined, { own: [ALEPPO, OTHER] });
  await page.waitForFunction(() => document.querySelectorAll('#maqams button').length === 8);
  await openEditor(page);
  // Delete is there for the player's own maqams only.
  for (const [name, can] of [['', false], ['rast', false], ['ouşşak', false], ['Ouşşak', true],
                             ['Rast of Aleppo', true]]) {
    await page.fill('#e-name', name);
    assert.equal(await page.$eval('#e-delete', (b) => !b.disabled), can, name);
  }
  await page.click('#e-delete');
  await waitText(page, 'e-said', 'Deleted “Rast of Aleppo”.');
  assert.deepEqual(await callsOf(page, 'delete_maqam'), [{ name: 'Rast of Aleppo' }]);
  await page.waitForFunction(() => document.querySelectorAll('#maqams button').length === 7);
  assert.deepEqual(await readMaqams(page), maqamRow(['Ouşşak']));
  assert.equal(await page.$eval('#e-delete', (b) => b.disabled), true, 'the name is no longer an own maqam');

  // The back end knows no "Ghost" (a list of another moment): it refuses.
  await emit(page, 'maqams', [...builtinRecords(), ownRecord(OTHER), ownRecord({ ...ALEPPO, name: 'Ghost' })]);
  await page.fill('#e-name', 'Ghost');
  await page.click('#e-delete');
  await waitText(page, 'e-said', 'Not deleted: Korvanda refused “Ghost”; the log below says why.');
  assert.equal(await page.$eval('#e-said', (s) => s.classList.contains('refused')), true);
  assert.equal(await lastLog(page), 'maqam not deleted: no maqam of your own named Ghost');
  assert.deepEqual(await callsOf(page, 'delete_maqam'), [{ name: 'Rast of Aleppo' }, { name: 'Ghost' }]);
  await context.close();
});

const SCL = '! aleppo.scl\n!\nRast of Aleppo, Ouşşak hand\n 12\n!\n' +
  [96, 204, 300, 341.5, 498, 600, 702, 800, 900, 996, 1050].map((c) => ' ' + c.toFixed(1)).join('\n') + '\n 2/1\n';
const KBM = '! aleppo.kbm\n12\n0\n127\n60\n69\n440.0\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n';
const file = (name, text) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(text) });

test('import: sends the files\' texts, the map or null, and refuses files over 64 KB unsent', async () => {
  const { page, context } = await openPage(status({}), undefined, {});
  await page.waitForFunction(() => document.querySelectorAll('#maqams button').length === 6);
  await openEditor(page);

  await page.click('#i-go');
  await waitText(page, 'i-said', 'Not imported: choose a .scl file.');
  // The name comes from the file unless one was typed.
  await page.setInputFiles('#i-scl', file('Aleppo rast.scl', SCL));
  assert.equal(await page.inputValue('#i-name'), 'Aleppo rast');
  await page.click('#i-go');
  await waitText(page, 'i-said', 'Imported “Aleppo rast”.');
  await page.setInputFiles('#i-kbm', file('aleppo.kbm', KBM));
  await page.fill('#i-name', 'With its map');
  await page.click('#i-go');
  await waitText(page, 'i-said', 'Imported “With its map”.');
  assert.deepEqual(await callsOf(page, 'import_scala'), [
    { name: 'Aleppo rast', scl: SCL, kbm: null },
    { name: 'With its map', scl: SCL, kbm: KBM },
  ]);
  await page.waitForFunction(() => document.querySelectorAll('#maqams button.own').length === 2);
  assert.deepEqual(await readMaqams(page), maqamRow(['Aleppo rast', 'With its map']));

  const LIMIT = 64 * 1024;
  const cases = [
    // scl, kbm, what the page says, sent
    [file('big.scl', '!' + 'x'.repeat(LIMIT)), null, 'Not imported: big.scl is over 64 KB.', false],
    [file('ok.scl', SCL), file('big.kbm', '!' + 'x'.repeat(LIMIT)), 'Not imported: big.kbm is over 64 KB.', false],
    [file('edge.scl', '!' + 'x'.repeat(LIMIT - 1)), file('edge.kbm', '!' + 'y'.repeat(LIMIT - 1)),
     'Imported “Limit”.', true],
    // The back end could not read it: refused, the log says why.
    [file('odd.scl', 'no comment line'), null, 'Not imported: Korvanda refused “Limit”; the log below says why.', true],
  ];
  let sent = 2;
  for (const [scl, kbm, said, send] of cases) {
    await page.setInputFiles('#i-scl', scl);
    await page.setInputFiles('#i-kbm', kbm ? kbm : []);
    await page.fill('#i-name', 'Limit');
    await page.click('#i-go');
    await waitText(page, 'i-said', said);
    assert.equal(await page.$eval('#i-said', (s) => s.classList.contains('refused')), !said.startsWith('Imported'));
    const imports = await callsOf(page, 'import_scala');
    if (send) sent += 1;
    assert.equal(imports.length, sent, said);
    if (send) {
      assert.deepEqual(imports[sent - 1], { name: 'Limit', scl: scl.buffer.toString(),
                                            kbm: kbm ? kbm.buffer.toString() : null });
    }
  }
  assert.equal(await lastLog(page), 'Scala file not imported: not a Scala scale');
  await context.close();
});

test('export: offers the .scl and the .kbm the back end gave, or shows a refusal', async () => {
  const { page, context } = await openPage(status({}), undefined, { own: [ALEPPO] });
  await page.waitForFunction(() => document.querySelectorAll('#maqams button').length === 7);
  await openEditor(page);
  assert.deepEqual(await page.$$eval('#x-name option', (os) => os.map((o) => o.value)),
                   [...PRESETS, 'Rast of Aleppo']);
  assert.equal(await page.$eval('#x-scl', (a) => a.hidden), true);

  for (const name of ['Rast of Aleppo', 'saba']) {
    await page.selectOption('#x-name', name);
    await page.click('#x-go');
    await waitText(page, 'x-said', 'Ready: save both files.');
    const files = (await page.evaluate(() => window.__exported)).at(-1);
    assert.ok(files.scl.includes(name) && files.kbm.includes(name), 'the stand-in wrote the name in');
    for (const ext of ['scl', 'kbm']) {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#x-' + ext)]);
      assert.equal(download.suggestedFilename(), name + '.' + ext);
      assert.equal(readFileSync(await download.path(), 'utf8'), files[ext], name + '.' + ext);
    }
  }
  assert.deepEqual(await callsOf(page, 'export_scala'), [{ name: 'Rast of Aleppo' }, { name: 'saba' }]);

  // A maqam the back end no longer has: refused, and the last files are withdrawn.
  await emit(page, 'maqams', [...builtinRecords(), ownRecord({ ...ALEPPO, name: 'Ghost' })]);
  await page.selectOption('#x-name', 'Ghost');
  await page.click('#x-go');
  await waitText(page, 'x-said', 'Not exported: Korvanda refused “Ghost”; the log below says why.');
  assert.deepEqual(await page.$$eval('#x-scl, #x-kbm', (as) => as.map((a) => a.hidden)), [true, true]);
  assert.equal(await lastLog(page), 'not exported: no maqam named Ghost');
  await context.close();
});

// The phone page's panel. A QR code of size n with finder patterns in three
// corners and the rest from a seeded generator: the panel draws whatever
// modules it is given.
function qrMatrix(n, seed) {
  let x = seed;
  const rows = [...Array(n)].map(() => [...Array(n)].map(() => {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    return (x >> 16) & 1;
  }));
  for (const [top, left] of [[0, 0], [0, n - 7], [n - 7, 0]]) {
    for (let y = 0; y < 7; y++) {
      for (let x2 = 0; x2 < 7; x2++) {
        const ring = Math.max(Math.abs(y - 3), Math.abs(x2 - 3));
        rows[top + y][left + x2] = ring === 2 ? 0 : 1;
      }
    }
  }
  return rows.map((r) => r.join(''));
}

// The code as it is on screen: the window's screenshot read module by module
// where the canvas is, each module's inside (a device pixel in from its
// edges) '1' when all dark, '0' when all light, '?' for anything else (a
// smoothed or misplaced module). n: the code's size without its quiet zone of
// 4; shoot: takes the screenshot (Playwright's, unless given).
async function readCode(page, selector, n, shoot = () => page.screenshot()) {
  const box = await page.locator(selector).boundingBox();
  const [drawn, ratio] = await page.$eval(selector, (c) => [[c.width, c.height], window.devicePixelRatio]);
  const png = await shoot();
  const read = await page.evaluate(async ([b64, side, size, left, top]) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const { data } = g.getImageData(0, 0, c.width, c.height);
    const m = size / side;
    const rows = [];
    for (let y = 0; y < side; y++) {
      let row = '';
      for (let x = 0; x < side; x++) {
        let dark = 0, light = 0, other = 0;
        for (let py = top + Math.ceil(y * m) + 1; py < top + Math.floor((y + 1) * m) - 1; py++) {
          for (let px = left + Math.ceil(x * m) + 1; px < left + Math.floor((x + 1) * m) - 1; px++) {
            const i = (py * c.width + px) * 4;
            const v = (data[i] + data[i + 1] + data[i + 2]) / 3;
            if (v < 40) dark++; else if (v > 215) light++; else other++;
          }
        }
        row += other === 0 && light === 0 && dark > 0 ? '1' : other === 0 && dark === 0 && light > 0 ? '0' : '?';
      }
      rows.push(row);
    }
    return rows;
  }, [png.toString('base64'), n + 8, drawn[0], Math.round(box.x * ratio), Math.round(box.y * ratio)]);
  return { rows: read, cssWidth: box.width, cssHeight: box.height, drawn };
}

const withQuietZone = (rows) => {
  const blank = '0'.repeat(rows.length + 8);
  return [...Array(4).fill(blank), ...rows.map((r) => '0000' + r + '0000'), ...Array(4).fill(blank)];
};

const KEY_A = '9d2e47a315f0c1e9a7b3d42e8a1c6f0b';
const KEY_B = '0b9d2e47a31c6f05f0c1e9a7b3d42e8a';
const phoneRecord = (key, phones, addresses = ['192.168.1.23', '10.0.0.7'], sizes = [29, 33]) => ({
  on: true,
  urls: addresses.map((a) => `http://${a}:9210/phone/${key}`),
  phones,
  qr: addresses.map((a, i) => qrMatrix(sizes[i % sizes.length], parseInt(key.slice(0, 6), 16) + i)),
});
const OFF = { on: false, urls: [], phones: 0, qr: [] };

// What the panel shows.
function readPhonePanel(page) {
  return page.evaluate(() => {
    const shown = (id) => document.getElementById(id).checkVisibility();
    return {
      open: document.getElementById('p-dialog').open,
      on: document.getElementById('p-on').getAttribute('aria-checked'),
      onText: document.getElementById('p-on-text').textContent,
      badge: document.getElementById('p-badge').textContent,
      hint: document.getElementById('p-hint').textContent,
      urls: [...document.querySelectorAll('#p-codes .p-url')].map((e) => e.textContent),
      codes: [...document.querySelectorAll('#p-codes figure')].map((f) =>
        f.querySelector('canvas') ? f.querySelector('canvas').getAttribute('aria-label')
                                  : f.querySelector('.p-none').textContent),
      phones: shown('p-foot') ? document.getElementById('p-phones').textContent : null,
      newKey: shown('p-foot') && shown('p-key'),
    };
  });
}

const OFF_HINT = 'Turn it on to steer the quarter-flats, the maqam and the transpose from any ' +
  'phone\'s browser, no app needed.';

test('phone page: off at load; the switch asks, the phone_page event turns the panel on and off', async () => {
  const { page, context } = await openPage(status({}), undefined, {}, { record: OFF });
  assert.equal(await page.textContent('#p-open'), 'Phone pageoff');
  await page.click('#p-open');
  const off = { open: true, on: 'false', onText: 'OFF', badge: 'off', hint: OFF_HINT, urls: [], codes: [],
                phones: null, newKey: false };
  assert.deepEqual(await readPhonePanel(page), off);
  assert.equal(await page.getAttribute('#p-on', 'role'), 'switch');

  await page.click('#p-on');
  assert.deepEqual(await callsOf(page, 'set_phone_page'), [{ on: true }]);
  assert.deepEqual(await readPhonePanel(page), off, 'the switch changes nothing by itself');

  const on = phoneRecord(KEY_A, 0);
  await emit(page, 'phone_page', on);
  assert.deepEqual(await readPhonePanel(page), {
    open: true, on: 'true', onText: 'ON', badge: 'on', hint: 'Scan with a phone on the same network.',
    urls: on.urls, codes: on.urls.map((u) => 'QR code of ' + u), phones: 'No phone connected', newKey: true,
  });

  await page.click('#p-on');
  assert.deepEqual(await callsOf(page, 'set_phone_page'), [{ on: true }, { on: false }]);
  assert.equal((await readPhonePanel(page)).on, 'true');
  await emit(page, 'phone_page', OFF);
  assert.deepEqual(await readPhonePanel(page), off);

  await page.keyboard.press('Escape');
  assert.equal((await readPhonePanel(page)).open, false);
  await context.close();
});

test('phone page: each address with its code, drawn module for module and sharp at 100, 125 and 200 %', async () => {
  // An odd width puts the centred dialog between pixels.
  for (const [scale, width] of [[1, 1280], [1, 1281], [1.25, 1280], [1.25, 1284], [2, 1280], [2, 1281]]) {
    const record = phoneRecord(KEY_A, 1);
    const { page, context } = await openPage(status({}), undefined, {}, { record, scale, width });
    await page.click('#p-open');
    assert.deepEqual((await readPhonePanel(page)).urls, record.urls);
    for (let i = 0; i < record.urls.length; i++) {
      const n = record.qr[i].length;
      const code = await readCode(page, `#p-codes figure:nth-child(${i + 1}) canvas`, n);
      assert.ok(code.cssWidth >= 160 && Math.abs(code.cssWidth - code.cssHeight) < 0.01,
                `at ${scale}, ${width} wide: ${code.cssWidth}x${code.cssHeight} CSS px`);
      // Whole device pixels per module, shown one for one.
      const [drawnWidth, drawnHeight] = code.drawn;
      assert.ok(drawnWidth === drawnHeight && drawnWidth % (n + 8) === 0 &&
                Math.abs(drawnWidth - code.cssWidth * scale) <= 1,
                `at ${scale}, ${width} wide: ${drawnWidth} pixels drawn for ${code.cssWidth} CSS px`);
      assert.deepEqual(code.rows, withQuietZone(record.qr[i]), `at ${scale}, ${width} wide: code ${i + 1}`);
    }
    await context.close();
  }
});

test('phone page: phones joining and leaving, a new key, and the count in the header', async () => {
  const first = phoneRecord(KEY_A, 0);
  const { page, context } = await openPage(status({}), undefined, {}, { record: first });
  // The header says it too, the panel open or not.
  const header = () => page.textContent('#p-badge');
  assert.equal(await header(), 'on');
  await page.click('#p-open');
  await page.evaluate(() => { document.querySelector('#p-codes canvas').dataset.kept = 'yes'; });
  for (const [phones, said, badge] of [[1, '1 phone connected', '1 phone'], [3, '3 phones connected', '3 phones'],
                                       [8, '8 phones connected', '8 phones'], [0, 'No phone connected', 'on']]) {
    await emit(page, 'phone_page', { ...first, phones });
    assert.equal((await readPhonePanel(page)).phones, said);
    assert.equal(await header(), badge);
  }
  assert.equal(await page.getAttribute('#p-codes canvas', 'data-kept'), 'yes', 'the same codes are not drawn again');

  await page.click('#p-key');
  assert.deepEqual(await callsOf(page, 'new_phone_key'), [null]);
  assert.deepEqual((await readPhonePanel(page)).urls, first.urls, 'the key changes when the back end says');
  const second = phoneRecord(KEY_B, 0);
  await emit(page, 'phone_page', second);
  assert.deepEqual((await readPhonePanel(page)).urls, second.urls);
  for (let i = 0; i < second.urls.length; i++) {
    const code = await readCode(page, `#p-codes figure:nth-child(${i + 1}) canvas`, second.qr[i].length);
    assert.deepEqual(code.rows, withQuietZone(second.qr[i]), `the new code ${i + 1}`);
  }
  assert.notDeepEqual(second.qr[0], first.qr[0]);
  await context.close();
});

test('phone page: the codes are drawn again when the window moves to a display of another scale', async () => {
  const record = phoneRecord(KEY_A, 0);
  const { page, context } = await openPage(status({}), undefined, {}, { record });
  await page.click('#p-open');
  const first = '#p-codes figure:first-child canvas';
  const before = await readCode(page, first, record.qr[0].length);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 720, deviceScaleFactor: 2, mobile: false });
  await page.waitForFunction(() => window.devicePixelRatio === 2);
  // Headless, the page renders (and so hears of the new scale) when a
  // picture is asked for; Playwright's own would put the scale back.
  const shoot = async () => Buffer.from((await cdp.send('Page.captureScreenshot', { format: 'png' })).data, 'base64');
  await shoot();
  await page.waitForFunction(() => [...document.querySelectorAll('#p-codes canvas')].every((c) => c.dataset.ratio === '2'));
  const after = await readCode(page, first, record.qr[0].length, shoot);
  assert.deepEqual(after.drawn, before.drawn.map((px) => 2 * px));
  assert.equal(after.cssWidth, before.cssWidth);
  assert.deepEqual(after.rows, withQuietZone(record.qr[0]));
  await context.close();
});

test('phone page: no address to show, an address without its code, and records that are not one', async () => {
  const { page, context } = await openPage(status({}), undefined, {}, { record: null });
  await page.click('#p-open');
  assert.equal((await readPhonePanel(page)).hint, OFF_HINT, 'no record: off');
  await emit(page, 'phone_page', { on: true, urls: [], phones: 0, qr: [] });
  assert.deepEqual(await readPhonePanel(page), {
    open: true, on: 'true', onText: 'ON', badge: 'on',
    hint: 'No network address: connect this computer to the phone\'s Wi-Fi. The log below says more.',
    urls: [], codes: [], phones: 'No phone connected', newKey: true,
  });

  const good = phoneRecord(KEY_A, 2, ['192.168.1.23', '10.0.0.7', '172.16.4.2']);
  const noCode = 'No code to show: type the address instead.';
  const cases = [
    ['no qr at all', { ...good, qr: undefined }, [noCode, noCode, noCode]],
    ['fewer codes than addresses', { ...good, qr: good.qr.slice(0, 1) }, [good.urls[0], noCode, noCode]],
    ['a row short', { ...good, qr: [good.qr[0].slice(1), good.qr[1], good.qr[2]] }, [noCode, good.urls[1], good.urls[2]]],
    ['a module neither 0 nor 1', { ...good, qr: [good.qr[0], good.qr[1].map((r, y) => (y === 3 ? r.replace(/.$/, '2') : r)),
                                               good.qr[2]] }, [good.urls[0], noCode, good.urls[2]]],
    ['too small', { ...good, qr: [qrMatrix(7, 1), good.qr[1], good.qr[2]] }, [noCode, good.urls[1], good.urls[2]]],
    ['all there', good, good.urls],
  ];
  for (const [what, record, codes] of cases) {
    await emit(page, 'phone_page', record);
    const panel = await readPhonePanel(page);
    assert.deepEqual(panel.urls, good.urls, what);
    assert.deepEqual(panel.codes, codes.map((c) => (c === noCode ? c : 'QR code of ' + c)), what);
    assert.equal(panel.phones, '2 phones connected', what);
  }

  const shown = await readPhonePanel(page);
  for (const record of [null, 'on', { ...good, on: 'yes' }, { ...good, urls: 'http://x' },
                        { ...good, urls: [3] }, { ...good, phones: -1 }, { ...good, phones: 1.5 },
                        { on: false, urls: [] }]) {
    await emit(page, 'phone_page', record);
    assert.deepEqual(await readPhonePanel(page), shown, JSON.stringify(record));
  }
  await context.close();
});
