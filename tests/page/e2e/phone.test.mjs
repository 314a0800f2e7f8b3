// The phone page end to end: the real program with no window on a private
// JACK server between a test keyboard and a DAW, the phone page turned on
// through the desktop page's commands, and a phone's Chromium (390 x 844,
// touch) in a second network namespace that reaches the program over a veth
// pair only. Run inside a private network namespace (tests/netns-run), as
// root. KVD_PROGRAM names the program, KVD_MIDI_PEER the midi_peer program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { KORVANDA_ADDRESS, PHONE_ADDRESS, Rig, eventually, same } from './phone_rig.mjs';

const KEYBOARD = 'Phone Test Keys:out';
// Single mode, channel 1, a range of 2 semitones: 50 cents flat is a quarter
// of the way down from the centre (8192 - 2048 = 6144).
const FLAT_BEND = [0xe0, 0x00, 0x30];
const CENTRED_BEND = [0xe0, 0x00, 0x40];

const rig = new Rig();
let phoneUrl;

before(async () => {
  await rig.start();
  const { desktop } = rig;
  await eventually(async () => {
    const status = await desktop.call('get_status');
    return status.keyboard === KEYBOARD && status.output === 'Korvanda';
  }, 'the keyboard and the "Korvanda" port');
  await rig.connectDaw();
});

after(async () => {
  await rig.stop();
});

// Plays note on the keyboard and releases it; returns what the DAW received
// from the program after its first `from` messages, and the message just
// before the note-on.
async function play(note, from) {
  const after = () => rig.daw.messages.slice(from).map((m) => m.bytes);
  const noteOn = [0x90, note, 100];
  await rig.playUntil(noteOn, () => after().some((b) => same(b, noteOn)), `note ${note} at the DAW`);
  await rig.playUntil([0x80, note, 0], () => after().some((b) => b[0] === 0x80 && b[1] === note),
                      `note ${note} off at the DAW`);
  const received = after();
  return { before: received[received.findIndex((b) => same(b, noteOn)) - 1], received };
}

// Which pitch classes the phone shows flagged, and the cents under E and B.
const phoneFlats = (page) => page.$$eval('#pcs button.flat', (bs) => bs.map((b) => Number(b.dataset.pc)));
const phoneCents = (page, pc) => page.textContent(`#pcs button[data-pc="${pc}"] small`);

test('a phone on another address steers the running program through the phone page', async () => {
  const { desktop } = rig;
  assert.deepEqual((await desktop.call('get_status')).flats, []);
  assert.deepEqual(await desktop.call('get_phone_page'), { on: false, urls: [], phones: 0, qr: [] });

  // Turned on in the window: it listens on this namespace's one address but
  // loopback, the veth end.
  assert.equal(await desktop.call('set_phone_page', { on: true }), true);
  const record = await desktop.call('get_phone_page');
  assert.equal(record.on, true);
  assert.equal(record.phones, 0);
  assert.equal(record.urls.length, 1, JSON.stringify(record));
  assert.match(record.urls[0], new RegExp(`^http://${KORVANDA_ADDRESS.replaceAll('.', '\\.')}` +
                                          ':9210/phone/[0-9a-f]{32}$'));
  phoneUrl = record.urls[0];
  await eventually(async () => (await desktop.events('phone_page')).some(
    (e) => e.payload.on && e.payload.urls[0] === phoneUrl), 'the "phone_page" event');

  // Before any tap the keys sound as the keyboard plays them.
  let mark = rig.daw.messages.length;
  assert.deepEqual((await play(64, mark)).before, CENTRED_BEND);

  const { page: phone, response } = await rig.openPhone(phoneUrl);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /default-src 'none'/);
  assert.deepEqual(await phone.evaluate(() => [innerWidth, 'ontouchstart' in window]),
                   [390, true]);
  await phone.locator('#maqams button').nth(5).waitFor();
  await eventually(async () => (await desktop.call('get_phone_page')).phones === 1, 'one phone');
  await eventually(async () => (await desktop.events('log')).some(
    (e) => e.payload === `phone page: ${PHONE_ADDRESS} connected`), 'the phone\'s log line');

  // Tapped on the phone: E, then B.
  await phone.locator('#pcs button[data-pc="4"]').tap();
  await eventually(async () => same(await phoneFlats(phone), [4]), 'E flagged on the phone');
  await phone.locator('#pcs button[data-pc="11"]').tap();
  await eventually(async () => same(await phoneFlats(phone), [4, 11]), 'E and B on the phone');
  assert.equal(await phoneCents(phone, 4), '−50¢');
  assert.equal(await phoneCents(phone, 11), '−50¢');
  assert.equal(await phoneCents(phone, 7), '+0¢');

  // The desktop page saw the new set as the "status" event, and shows it.
  await eventually(async () => (await desktop.events('status')).some(
    (e) => same(e.payload.flats, [4, 11])), 'the status event with E and B');
  await desktop.waitForFunction(() => document.querySelectorAll('#piano .key.flat').length === 2);
  assert.deepEqual(await desktop.$$eval('#piano .key.flat', (ks) => ks.map((k) => Number(k.dataset.pc))),
                   [4, 11]);
  // Each tap logged as a phone's flag is.
  let lines = [];
  await eventually(async () => {
    lines = (await desktop.events('log')).map((e) => e.payload);
    return lines.includes('maqam update: quarter-flats [4]') &&
           lines.includes('maqam update: quarter-flats [4, 11]');
  }, () => 'both taps\' log lines among: ' + lines.join(' | '));

  // The next keys reach the DAW tuned by the new set: E and B 50 cents flat,
  // D as it is.
  const cases = [[64, FLAT_BEND], [71, FLAT_BEND], [62, CENTRED_BEND], [64, FLAT_BEND]];
  for (const [note, bend] of cases) {
    mark = rig.daw.messages.length;
    const { before: sent, received } = await play(note, mark);
    assert.deepEqual(sent, bend, `note ${note}: ${JSON.stringify(received)}`);
  }

  // Changes made in the window show on the phone: a maqam, then a transpose.
  await desktop.click('#maqams button[data-maqam="bayat"]');
  await eventually(async () => same(await phoneFlats(phone), [4]), 'bayat\'s E alone on the phone');
  await phone.locator('#maqams button.chosen', { hasText: 'bayat' }).waitFor();
  assert.equal(await phoneCents(phone, 11), '+0¢');
  await desktop.click('#t-plus');
  await eventually(async () => (await phone.textContent('#transpose')) === '+1', 'the phone\'s +1');
  // And the phone's own transpose reaches the window.
  await phone.locator('#reset').tap();
  await desktop.waitForFunction(() => document.getElementById('t-value').textContent === '0');
  await eventually(async () => (await phone.textContent('#transpose')) === '0', 'the phone\'s 0');

  // Turned off in the window: the phone loses its connection and says so.
  assert.equal(await desktop.call('set_phone_page', { on: false }), true);
  await phone.waitForFunction(() => document.body.classList.contains('offline'));
  assert.deepEqual(await desktop.call('get_phone_page'), { on: false, urls: [], phones: 0, qr: [] });
  await phone.context().close();
});
