// Measures the phone page over the veth pair of the end-to-end test's set-up
// (phone_rig.mjs) and prints the figures; it asserts nothing.
//   - taps: a tap on the phone's Chromium -> the "status" event with the new
//     set at the desktop page, for KVD_TAPS taps (default 200), E and B in
//     turn. Both pages stamp with performance.timeOrigin + now(), the
//     machine's clock in fractions of a millisecond. From the tap's
//     touchstart and from its click (where the page sends the command).
//   - size: what GET /phone/<key> returns to the phone, as it came over the
//     wire (its Content-Encoding, if any) and gzipped here.
// Run as root, from the source tree:
//   KVD_PROGRAM=build/release/korvanda
//   KVD_MIDI_PEER=build/release/tests/integration/midi_peer
//   tests/netns-run node tests/page/e2e/phone_taps.mjs
import { gzipSync } from 'node:zlib';
import { Rig, eventually, same } from './phone_rig.mjs';

const TAPS = Number(process.env.KVD_TAPS || 200);
// A phone may send 20 commands a second; taps start at least this far apart.
const TAP_SPACING_MS = 60;

function percentile(sorted, q) {
  const rank = Math.ceil(q * sorted.length);
  return sorted[Math.min(Math.max(rank, 1), sorted.length) - 1];
}

function summary(name, samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const f = (x) => x.toFixed(2);
  console.log(`${name}: n=${sorted.length} p50=${f(percentile(sorted, 0.5))} ms ` +
              `p90=${f(percentile(sorted, 0.9))} ms p99=${f(percentile(sorted, 0.99))} ms ` +
              `max=${f(sorted[sorted.length - 1])} ms`);
}

const rig = new Rig();
try {
  await rig.start();
  const { desktop } = rig;
  if (await desktop.call('set_phone_page', { on: true }) !== true) throw new Error('not turned on');
  const url = (await desktop.call('get_phone_page')).urls[0];
  const { page: phone, response } = await rig.openPhone(url);

  // The page as the phone received it.
  const body = await response.body();
  const sizes = await response.request().sizes();
  const encoding = (await response.allHeaders())['content-encoding'] || 'none';
  const asked = (await response.request().allHeaders())['accept-encoding'];
  console.log(`page: ${body.length} bytes; over the wire ${sizes.responseBodySize} bytes of body ` +
              `+ ${sizes.responseHeadersSize} of headers, Content-Encoding ${encoding} ` +
              `(Accept-Encoding ${asked}); ` +
              `gzip -6 ${gzipSync(body).length} bytes, gzip -9 ` +
              `${gzipSync(body, { level: 9 }).length} bytes`);

  await phone.locator('#maqams button').nth(5).waitFor();
  await phone.evaluate(() => {
    window.kvdTaps = [];
    const now = () => performance.timeOrigin + performance.now();
    document.addEventListener('touchstart', () => window.kvdTaps.push({ touch: now() }), true);
    document.addEventListener('click', () => { window.kvdTaps.at(-1).click = now(); }, true);
  });

  const flats = new Set();
  const fromTouch = [];
  const fromClick = [];
  for (let i = 0; i < TAPS; ++i) {
    const started = Date.now();
    const pc = i % 2 === 0 ? 4 : 11;
    if (flats.has(pc)) flats.delete(pc); else flats.add(pc);
    const expected = [...flats].sort((a, b) => a - b);
    const seen = (await desktop.events('status')).length;
    await phone.locator(`#pcs button[data-pc="${pc}"]`).tap();
    const status = await eventually(async () => (await desktop.events('status')).slice(seen).find(
      (e) => same(e.payload.flats, expected)), `the status after tap ${i}`);
    const tap = await phone.evaluate(() => window.kvdTaps.at(-1));
    fromTouch.push(status.at - tap.touch);
    fromClick.push(status.at - tap.click);
    const wait = TAP_SPACING_MS - (Date.now() - started);
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  summary('touchstart -> status at the desktop page', fromTouch);
  summary('click -> status at the desktop page', fromClick);
} finally {
  await rig.stop();
}
