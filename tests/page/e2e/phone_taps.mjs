// Measures the phone page over the veth pair of the end-to-end test's set-up
// (phone_rig.mjs) and prints the figures; it asserts nothing.
//   - taps: a tap on the phone's Chromium -> the "status" event with the new
//     set at the desktop page, for KVD_TAPS taps (default 200), E and B in
//     turn. Both pages stamp with performance.timeOrigin + now(), the
//     machine's clock in fractions of a millisecond. From the tap's
//     touchstart and from its click (where the page sends the command),
//     after KVD_WARM_UP taps (default 20) shown apart.
//   - size: what GET /phone/<key> returns to the phone, as it came over the
//     wire (its Content-Encoding, if any) and gzipped here.
// Run as root, from the source tree:
//   KVD_PROGRAM=build/release/korvanda
//   KVD_MIDI_PEER=build/release/tests/integration/midi_peer
//   tests/netns-run node tests/page/e2e/phone_taps.mjs
import { gzipSync } from 'node:zlib';
import { Rig } from './phone_rig.mjs';

const TAPS = Number(process.env.KVD_TAPS || 200);
// The first taps after the pages load meet the browsers still settling in
// (compiling the pages' scripts, first layouts); they are timed and shown
// apart, not counted with the rest.
const WARM_UP = Number(process.env.KVD_WARM_UP ?? 20);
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

  // Resolves with the first "status" event at the desktop page that shows
  // `flats`, stamped by the page's own listener. It waits inside the page, so
  // nothing polls either browser while a tap is on its way.
  const statusShowing = (flats) => desktop.evaluate((want) => new Promise((resolve) => {
    const shows = (e) => e.event === 'status' &&
                         JSON.stringify(e.payload.flats) === JSON.stringify(want);
    const events = window.kvdEvents;
    const keep = events.push;
    events.push = function (...added) {
      const n = keep.apply(this, added);
      const found = added.find(shows);
      if (found) {
        events.push = keep;
        resolve(found);
      }
      return n;
    };
  }), flats);

  const flats = new Set();
  const warmUp = [];
  const fromTouch = [];
  const fromClick = [];
  for (let i = 0; i < WARM_UP + TAPS; ++i) {
    const started = Date.now();
    const pc = i % 2 === 0 ? 4 : 11;
    if (flats.has(pc)) flats.delete(pc); else flats.add(pc);
    const arrived = statusShowing([...flats].sort((a, b) => a - b));
    await phone.locator(`#pcs button[data-pc="${pc}"]`).tap();
    let timer;
    const status = await Promise.race([arrived, new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no status after tap ${i}`)), 20000);
    })]);
    clearTimeout(timer);
    const tap = await phone.evaluate(() => window.kvdTaps.at(-1));
    if (i < WARM_UP) {
      warmUp.push(status.at - tap.click);
    } else {
      fromTouch.push(status.at - tap.touch);
      fromClick.push(status.at - tap.click);
    }
    const wait = TAP_SPACING_MS - (Date.now() - started);
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  if (warmUp.length > 0) summary('warm-up taps, click -> status (not counted)', warmUp);
  summary('touchstart -> status at the desktop page', fromTouch);
  summary('click -> status at the desktop page', fromClick);
} finally {
  await rig.stop();
}
