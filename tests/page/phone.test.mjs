// The phone page in headless Chromium held as a phone (touch, a phone's
// viewport), served with the listener's own Content-Security-Policy. The test
// plays Korvanda's phone listener: it answers the page's WebSocket, records
// the commands and sends the state event. Nothing leaves the browser: every
// request and every WebSocket is answered here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';

const root = fileURLToPath(new URL('../../', import.meta.url));
const PHONE_HTML = readFileSync(root + 'ui/phone.html');

// The policy the listener sends with the page, read from its source so that
// the page is tried under the one it gets.
function listenerPolicy() {
  const source = readFileSync(root + 'src/app/phone_page.cpp', 'utf8');
  const found = source.match(/PHONE_PAGE_POLICY =((?:\s*"[^"]*")+);/);
  assert.ok(found, 'PHONE_PAGE_POLICY in src/app/phone_page.cpp');
  return [...found[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('');
}
const POLICY = listenerPolicy();

// A documentation address: never routed, and answered here anyway.
const HOST = '192.0.2.20:9210';
const KEY = '5f0c1e9a7b3d42e8a1c6f0b9d2e47a31';
const PAGE_URL = `http://${HOST}/phone/${KEY}`;
const SOCKET_URL = `ws://${HOST}/phone/${KEY}/ws`;

const BUILTINS = { rast: [4, 11], bayat: [4], saba: [4], hijaz: [], kurd: [], nahawand: [] };
const OWN = ['Rast of Aleppo', 'Uşşak with a name long enough to wrap on a phone'];

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

// Waits for something the page or the fake back end does by itself.
async function until(what, check, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) assert.fail('waited in vain for ' + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

function initialState(fields = {}) {
  return {
    flats: [], transpose: 0, maqam: null, maqams: [...Object.keys(BUILTINS), ...OWN],
    cents: new Array(12).fill(0), keyboard: true, daw: true, ...fields,
  };
}

// Korvanda's phone listener as the page sees it. Each new connection does
// what the next entry of `plan` says: 'serve' (the default) answers every
// command as the back end does and sends every phone the state event after
// each change; 'refuse' closes it before it opens (a refused upgrade); 'mute'
// opens it and never answers (a connection that died while the phone slept).
// hold: commands are recorded but not carried out until release().
class FakeListener {
  constructor(state) {
    this.state = state;
    this.plan = [];
    this.connections = [];  // {how, route, open}
    this.refused = 0;
    this.calls = [];
    this.keyChanged = false;
    this.held = [];
    this.hold = false;
  }

  async attach(page) {
    await page.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.host !== HOST) return route.abort();
      if (url.pathname === `/phone/${KEY}` && !this.keyChanged) {
        return route.fulfill({ body: PHONE_HTML, contentType: 'text/html; charset=utf-8',
                               headers: { 'Content-Security-Policy': POLICY, 'Cache-Control': 'no-store' } });
      }
      return route.fulfill({ status: 404, contentType: 'text/plain', body: 'not found\n' });
    });
    await page.routeWebSocket(/.*/, async (ws) => {
      const how = ws.url() === SOCKET_URL && !this.keyChanged ? this.plan.shift() || 'serve' : 'refuse';
      const connection = { how, route: ws, open: how !== 'refuse' };
      this.connections.push(connection);
      ws.onClose(() => { connection.open = false; });
      if (how === 'refuse') {
        await ws.close();
        this.refused++;
        return;
      }
      ws.onMessage((text) => this.receive(connection, text));
    });
  }

  receive(connection, text) {
    const message = JSON.parse(text);
    this.calls.push({ cmd: message.cmd, args: message.args });
    if (connection.how === 'mute') return;
    if (this.hold && message.cmd !== 'get_state') {
      this.held.push([connection, message]);
      return;
    }
    this.carryOut(connection, message);
  }

  carryOut(connection, { id, cmd, args }) {
    const s = this.state;
    const answer = (ok, result) => {
      if (connection.open) connection.route.send(JSON.stringify({ id, ok, result }));
    };
    let changed = true;
    if (cmd === 'get_state') {
      changed = false;
      answer(true, s);
    } else if (cmd === 'toggle_flat') {
      s.flats = s.flats.includes(args.pc) ? s.flats.filter((pc) => pc !== args.pc)
                                          : [...s.flats, args.pc].sort((a, b) => a - b);
      answer(true, true);
    } else if (cmd === 'set_maqam') {
      if (!s.maqams.includes(args.name)) { answer(true, false); return; }
      s.maqam = args.name;
      s.flats = (BUILTINS[args.name] || []).slice();
      answer(true, true);
    } else if (cmd === 'nudge_transpose') {
      s.transpose += args.delta;
      answer(true, null);
    } else if (cmd === 'reset_transpose') {
      s.transpose = 0;
      answer(true, null);
    } else {
      answer(false, null);
      return;
    }
    if (changed) {
      s.cents = [...Array(12).keys()].map((pc) => (s.flats.includes(pc) ? -50 : 0));
      this.broadcast();
    }
  }

  release() {
    this.hold = false;
    this.held.splice(0).forEach(([connection, message]) => this.carryOut(connection, message));
  }

  // The state event, to every phone connected: a change made in the window,
  // by another phone or by CC 20 looks the same.
  broadcast(fields = {}) {
    Object.assign(this.state, fields);
    const text = JSON.stringify({ event: 'state', payload: this.state });
    this.connections.filter((c) => c.open && c.how === 'serve').forEach((c) => c.route.send(text));
  }

  // Korvanda closes every phone's connection (it stopped, or the Wi-Fi went).
  async drop() {
    const open = this.connections.filter((c) => c.open);
    open.forEach((c) => { c.open = false; });
    await Promise.all(open.map((c) => c.route.close()));
  }

  sent(cmd) { return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args); }
}

// Opens the page as a phone of the given width. Resolves once the first
// state is shown; from then on time moves only when the test moves it.
async function openPhone(fake, { width = 390, height = 844 } = {}) {
  const context = await browser.newContext({
    viewport: { width, height }, deviceScaleFactor: 3, isMobile: true, hasTouch: true,
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await fake.attach(page);
  await page.clock.install();
  await page.goto(PAGE_URL);
  await until('the first state', async () => fake.sent('get_state').length === 1 &&
    (await page.$$eval('#maqams button', (bs) => bs.length)) === fake.state.maqams.length);
  await page.clock.pauseAt(new Date(Date.now() + 60_000));
  return { page, context, errors };
}

// What the page shows.
function readPhone(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const pcs = [...document.querySelectorAll('#pcs button')];
    return {
      flats: pcs.flatMap((b, pc) => (b.classList.contains('flat') && b.getAttribute('aria-pressed') === 'true'
        ? [pc] : [])),
      cents: pcs.map((b) => b.querySelector('small').textContent),
      maqams: [...document.querySelectorAll('#maqams button')].map((b) => b.textContent),
      chosen: [...document.querySelectorAll('#maqams button[aria-pressed="true"]')].map((b) => b.textContent),
      transpose: text('transpose'),
      keyboard: [text('keyboard'), document.getElementById('keyboard').className],
      daw: [text('daw'), document.getElementById('daw').className],
      offline: getComputedStyle(document.getElementById('offline')).display !== 'none',
      gone: getComputedStyle(document.getElementById('gone')).display !== 'none',
    };
  });
}

const sameView = (page, expected) => until('the page to show ' + JSON.stringify(expected), async () => {
  const view = await readPhone(page);
  return Object.entries(expected).every(([k, v]) => JSON.stringify(view[k]) === JSON.stringify(v));
});

test('layout: a phone held upright, 360 and 430 px wide, needs no zoom and every target is 44 px', async () => {
  for (const [width, height] of [[360, 740], [430, 932]]) {
    const fake = new FakeListener(initialState());
    const { page, context, errors } = await openPhone(fake, { width, height });
    const layout = await page.evaluate(() => {
      const buttons = [...document.querySelectorAll('button')].map((b) => {
        const r = b.getBoundingClientRect();
        return { name: b.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom,
                 width: r.width, height: r.height };
      });
      // Every piece of text the page shows, with its size.
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      const sizes = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const el = n.parentElement;
        if (n.textContent.trim() === '' || el.closest('script') || el.offsetParent === null) continue;
        sizes.push([n.textContent.trim(), parseFloat(getComputedStyle(el).fontSize)]);
      }
      return {
        inner: window.innerWidth, client: document.documentElement.clientWidth,
        scroll: document.documentElement.scrollWidth, bodyScroll: document.body.scrollWidth,
        scale: window.visualViewport.scale, buttons, sizes,
      };
    });
    const at = `at ${width} px`;
    assert.equal(layout.inner, width, `${at}: laid out at the phone's own width, not zoomed out`);
    assert.equal(layout.client, width, at);
    assert.equal(layout.scale, 1, at);
    assert.ok(layout.scroll <= width && layout.bodyScroll <= width,
              `${at}: nothing wider than the screen (${layout.scroll} px)`);
    // 12 pitch classes, 8 maqams, −, + and reset.
    assert.equal(layout.buttons.length, 12 + 6 + OWN.length + 3, at);
    for (const b of layout.buttons) {
      assert.ok(b.width >= 44 && b.height >= 44, `${at}: "${b.name}" is ${b.width}x${b.height}`);
      assert.ok(b.left >= 0 && b.right <= width, `${at}: "${b.name}" inside the screen`);
    }
    for (let i = 0; i < layout.buttons.length; i++) {
      for (let j = i + 1; j < layout.buttons.length; j++) {
        const [a, b] = [layout.buttons[i], layout.buttons[j]];
        const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
        assert.ok(apart, `${at}: "${a.name}" and "${b.name}" overlap`);
      }
    }
    for (const [text, size] of layout.sizes) assert.ok(size >= 12, `${at}: "${text}" is ${size} px`);
    assert.deepEqual(errors, [], `${at}: the page runs under the listener's policy`);
    await context.close();
  }
});

test('at load: asks for the state and shows it: flags, cents, maqams, transpose, connections', async () => {
  const cents = [0, 0, 0, 0, -50, 0, 0, 0, 0, 0, 12.34, -49.96];
  const fake = new FakeListener(initialState({
    flats: [4, 11], cents, transpose: -3, maqam: 'rast', keyboard: false, daw: true,
  }));
  const { page, context, errors } = await openPhone(fake);
  assert.deepEqual(await readPhone(page), {
    flats: [4, 11],
    cents: ['+0¢', '+0¢', '+0¢', '+0¢', '−50¢', '+0¢', '+0¢', '+0¢', '+0¢', '+0¢', '+12.3¢', '−50¢'],
    maqams: [...Object.keys(BUILTINS), ...OWN],
    chosen: ['rast'],
    transpose: '-3',
    keyboard: ['No keyboard', 'down'],
    daw: ['DAW port ready', 'up'],
    offline: false,
    gone: false,
  });
  assert.deepEqual(await page.$$eval('#pcs button span', (s) => s.map((e) => e.textContent)),
                   ['C', 'C♯', 'D', 'E♭', 'E', 'F', 'F♯', 'G', 'A♭', 'A', 'B♭', 'B']);
  assert.deepEqual(fake.calls, [{ cmd: 'get_state', args: {} }]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('taps send their commands and the page shows the state that comes back', async () => {
  const fake = new FakeListener(initialState({ transpose: 1 }));
  const { page, context } = await openPhone(fake);
  fake.hold = true;
  await page.tap('#pcs button[data-pc="4"]');
  await page.tap('#pcs button[data-pc="11"]');
  await until('two toggles', () => fake.sent('toggle_flat').length === 2);
  assert.deepEqual(fake.sent('toggle_flat'), [{ pc: 4 }, { pc: 11 }]);
  // A tap changes nothing by itself: the state from Korvanda does.
  assert.deepEqual((await readPhone(page)).flats, []);
  fake.release();
  await sameView(page, { flats: [4, 11] });
  const view = await readPhone(page);
  assert.equal(view.cents[4], '−50¢');
  assert.equal(view.cents[11], '−50¢');
  assert.equal(view.cents[0], '+0¢');

  await page.tap('#pcs button[data-pc="4"]');
  await sameView(page, { flats: [11] });

  const cases = [
    ['#up', 'nudge_transpose', { delta: 1 }, { transpose: '+2' }],
    ['#down', 'nudge_transpose', { delta: -1 }, { transpose: '+1' }],
    ['#down', 'nudge_transpose', { delta: -1 }, { transpose: '0' }],
    ['#down', 'nudge_transpose', { delta: -1 }, { transpose: '-1' }],
    ['#reset', 'reset_transpose', {}, { transpose: '0' }],
    ['#maqams button[data-maqam="saba"]', 'set_maqam', { name: 'saba' }, { chosen: ['saba'], flats: [4] }],
    [`#maqams button[data-maqam="${OWN[0]}"]`, 'set_maqam', { name: OWN[0] }, { chosen: [OWN[0]], flats: [] }],
  ];
  for (const [selector, cmd, args, shown] of cases) {
    const before = fake.calls.length;
    await page.tap(selector);
    await until(cmd, () => fake.calls.length === before + 1);
    assert.deepEqual(fake.calls.at(-1), { cmd, args }, selector);
    await sameView(page, shown);
  }
  await context.close();
});

test('a change made elsewhere shows up; a state that is not one is left out', async () => {
  const fake = new FakeListener(initialState({ flats: [4], maqam: 'bayat', cents: [0, 0, 0, 0, -50, 0, 0, 0, 0, 0, 0, 0] }));
  const { page, context } = await openPhone(fake);
  // The window chose saba and transposed; a CC 20 flagged A; the player
  // deleted a maqam of their own; the keyboard went and the DAW port closed.
  fake.broadcast({
    flats: [4, 9], maqam: 'saba', transpose: 5, maqams: [...Object.keys(BUILTINS), OWN[0]],
    cents: [0, 0, 0, 0, -50, 0, 0, 0, 0, -35.5, 0, 0], keyboard: false, daw: false,
  });
  await sameView(page, {
    flats: [4, 9], chosen: ['saba'], transpose: '+5', maqams: [...Object.keys(BUILTINS), OWN[0]],
    keyboard: ['No keyboard', 'down'], daw: ['No DAW port', 'down'],
  });
  assert.equal((await readPhone(page)).cents[9], '−35.5¢');
  // A new maqam of their own, and the keyboard back.
  fake.broadcast({ maqams: [...Object.keys(BUILTINS), OWN[0], 'Hüzzam'], maqam: null, keyboard: true });
  await sameView(page, { maqams: [...Object.keys(BUILTINS), OWN[0], 'Hüzzam'], chosen: [],
                         keyboard: ['Keyboard connected', 'up'] });

  // Every look the page takes from here on, one per change of the page.
  const look = () => page.evaluate(() => window.__look());
  await page.evaluate(() => {
    window.__look = () => [...document.querySelectorAll('#pcs button, #maqams button, #transpose, #link span')]
      .map((e) => `${e.className}:${e.getAttribute('aria-pressed')}:${e.textContent}`).join('|');
    window.__looks = [];
    new MutationObserver(() => window.__looks.push(window.__look()))
      .observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const before = await look();
  const broken = [
    { ...fake.state, cents: new Array(11).fill(0), flats: [1] },
    { ...fake.state, cents: [...new Array(11).fill(0), 'x'], flats: [1] },
    { ...fake.state, flats: [12] },
    { ...fake.state, flats: [1.5] },
    { ...fake.state, flats: [1], transpose: '2' },
    { ...fake.state, flats: [1], maqam: 7 },
    { ...fake.state, flats: [1], maqams: null },
    { ...fake.state, flats: [1], maqams: ['rast', 3] },
    { ...fake.state, flats: [1], keyboard: 'yes' },
    { ...fake.state, flats: [1], daw: undefined },
    null,
    'state',
  ];
  const socket = fake.connections[0].route;
  for (const payload of broken) socket.send(JSON.stringify({ event: 'state', payload }));
  socket.send('not JSON');
  socket.send(JSON.stringify({ id: 99, ok: true, result: { flats: [1] } }));
  // Something the page does show, after the broken ones: they were read and left out.
  socket.send(JSON.stringify({ event: 'state', payload: { ...fake.state, transpose: 7 } }));
  await sameView(page, { transpose: '+7' });
  const after = await look();
  const looks = await page.evaluate(() => window.__looks);
  assert.ok(looks.length > 0);
  assert.deepEqual(looks.filter((l) => l !== before && l !== after), [], 'no other look on the way');
  assert.ok(before.endsWith(':+5'), before);
  assert.equal(after, before.slice(0, -2) + '+7', 'only the transpose changed');
  await context.close();
});

test('reconnect: tries again after 0.5, 1, 2, 4, 5, 5 s, and at once when the phone wakes', async () => {
  const fake = new FakeListener(initialState());
  const { page, context } = await openPhone(fake);
  const tries = () => fake.connections.length;
  // No connection made before its time: a round trip through the page first
  // so that one made too early has reached the fake.
  const noTryYet = async (count, why) => {
    await page.evaluate(() => 0);
    assert.equal(tries(), count, why);
  };

  // Korvanda goes, and is back for the sixth try, with a change made meanwhile.
  await fake.drop();
  await sameView(page, { offline: true });
  fake.state.flats = [2];
  fake.state.transpose = 4;
  let count = 1;
  for (const [wait, how] of [[500, 'refuse'], [1000, 'refuse'], [2000, 'refuse'], [4000, 'refuse'],
                             [5000, 'refuse'], [5000, 'serve']]) {
    fake.plan.push(how);
    const refused = fake.refused;
    await page.clock.runFor(wait - 1);
    await noTryYet(count, `no try before ${wait} ms`);
    await page.clock.runFor(1);
    count++;
    await until(`the try after ${wait} ms`, () => tries() === count);
    if (how === 'refuse') {
      await until('the refusal', () => fake.refused === refused + 1);
      assert.equal((await readPhone(page)).offline, true);
    }
  }
  await sameView(page, { flats: [2], transpose: '+4', offline: false });
  assert.equal(fake.sent('get_state').length, 2);

  // Once it answered, the waits start over.
  await fake.drop();
  await sameView(page, { offline: true });
  await page.clock.runFor(499);
  await noTryYet(count, 'the first wait again');
  await page.clock.runFor(1);
  count++;
  await until('the try after 500 ms', () => tries() === count);
  await sameView(page, { offline: false });

  // Out of reach for a while: the network coming back tries at once.
  await fake.drop();
  for (const wait of [500, 1000, 2000]) {
    fake.plan.push('refuse');
    const refused = fake.refused;
    await page.clock.runFor(wait);
    count++;
    await until('a refused try', () => fake.refused === refused + 1);
  }
  await noTryYet(count, 'waiting 4 s now');
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  count++;
  await until('the try when the network is back', () => tries() === count);
  await sameView(page, { offline: false, flats: [2] });
  await context.close();
});

test('reconnect: a connection that died while the phone slept is replaced when it wakes', async () => {
  const fake = new FakeListener(initialState());
  const { page, context } = await openPhone(fake);
  // The phone slept; Korvanda's end of the connection is gone but the
  // phone's still looks open.
  fake.connections[0].how = 'mute';
  fake.state.flats = [6];
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await until('the page asks how things are', () => fake.sent('get_state').length === 2);
  await page.clock.runFor(3999);
  await page.evaluate(() => 0);
  assert.equal(fake.connections.length, 1, 'still waiting for the answer');
  await page.clock.runFor(1);
  await until('a new connection', () => fake.connections.length === 2);
  await sameView(page, { flats: [6], offline: false });
  assert.equal(fake.connections[0].open, false, 'the dead one is closed');

  // A tap on a dead connection is found out the same way.
  fake.connections[1].how = 'mute';
  await page.tap('#pcs button[data-pc="6"]');
  await page.clock.runFor(4000);
  await until('a new connection', () => fake.connections.length === 3);
  await sameView(page, { flats: [6], offline: false });
  await context.close();
});

test('reconnect: after a new key the page says to scan again and stops trying', async () => {
  const fake = new FakeListener(initialState());
  const { page, context } = await openPhone(fake);
  fake.keyChanged = true;
  await fake.drop();
  await page.clock.runFor(500);
  await until('the refused try', () => fake.refused === 1);
  await sameView(page, { gone: true, offline: false });
  assert.equal(await page.textContent('#gone'), 'Korvanda has a new key: scan the code in its window again.');
  await page.clock.runFor(60000);
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  await page.evaluate(() => 0);
  assert.equal(fake.connections.length, 2, 'no more tries with the old key');
  await context.close();
});

test('reconnect: the page off (refused, its address not answering) keeps trying', async () => {
  const fake = new FakeListener(initialState());
  const { page, context } = await openPhone(fake);
  await fake.drop();
  await page.unroute('**/*');
  await page.route('**/*', (route) => route.abort('connectionrefused'));
  fake.plan.push('refuse', 'refuse');
  await page.clock.runFor(500);
  await until('the first refused try', () => fake.refused === 1);
  await page.clock.runFor(1000);
  await until('the second refused try', () => fake.refused === 2);
  await sameView(page, { offline: true, gone: false });
  await page.clock.runFor(2000);
  await until('the third try', () => fake.connections.length === 4);
  await sameView(page, { offline: false });
  await context.close();
});
