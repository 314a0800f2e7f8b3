// What the phone page's end-to-end test and its measurements stand on, all
// inside the network namespace the caller runs in (tests/netns-run):
//   - a second namespace, the phone's, joined to this one by a veth pair
//     (Korvanda's end 10.77.0.1/24, the phone's 10.77.0.2/24);
//   - a private jackd (dummy backend) with a test keyboard and a DAW as
//     midi_peer processes (tests/integration/midi_peer.cpp);
//   - the real program with no window, on that JACK server;
//   - headless Chromium twice: the desktop page here, and a phone in the
//     phone's namespace (playwright drives it over pipes through nsenter).
// Every process started here (the browsers are playwright's) gets SIGKILL or
// SIGTERM should this one die first (setpriv --pdeathsig), and is otherwise
// ended by its own pid.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CHROMIUM, launchChromium } from '../chromium.mjs';

export const KORVANDA_ADDRESS = '10.77.0.1';
export const PHONE_ADDRESS = '10.77.0.2';

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls pred every few milliseconds until it returns something truthy (which
// is returned) or the time is up (which throws, naming what was awaited;
// `what` may be a function that tells it then).
export async function eventually(pred, what, limitMs = 20000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const value = await pred();
    if (value) return value;
    if (Date.now() > until) {
      throw new Error('timed out waiting for ' + (typeof what === 'function' ? what() : what));
    }
    await delay(10);
  }
}

function run(argv) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(argv.join(' ') + ' failed: ' + r.stderr);
  return r.stdout;
}

// A child that dies with this process: deathSignal reaches it should node
// end first.
function spawnTied(argv, options = {}, deathSignal = 'KILL') {
  return spawn('setpriv', ['--pdeathsig', deathSignal, '--', ...argv], options);
}

// Ends a child of ours by its pid: signal, then SIGKILL after 5 s.
async function end(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

// A child's stdout as lines, handed to onLine as they come.
function readLines(stream, onLine) {
  let pending = '';
  stream.setEncoding('utf8');
  stream.on('data', (d) => {
    pending += d;
    for (let end; (end = pending.indexOf('\n')) >= 0;) {
      onLine(pending.slice(0, end));
      pending = pending.slice(end + 1);
    }
  });
}

// The phone's namespace: held by `sleep` in a new network namespace, joined
// by a veth pair whose other end stays here.
export class PhoneNamespace {
  async start() {
    this.holder = spawnTied(['unshare', '--net', '--', 'sleep', 'infinity'], { stdio: 'ignore' });
    const own = readlinkSync('/proc/self/ns/net');
    const path = `/proc/${this.holder.pid}/ns/net`;
    await eventually(() => {
      try { return readlinkSync(path) !== own; } catch { return false; }
    }, 'the phone\'s namespace');
    this.nsenter = ['nsenter', '--net=' + path, '--'];
    run(['ip', 'link', 'add', 'kvd-desk', 'type', 'veth', 'peer', 'name', 'kvd-phone']);
    run(['ip', 'link', 'set', 'kvd-phone', 'netns', String(this.holder.pid)]);
    run(['ip', 'addr', 'add', KORVANDA_ADDRESS + '/24', 'dev', 'kvd-desk']);
    run(['ip', 'link', 'set', 'kvd-desk', 'up']);
    run([...this.nsenter, 'sh', '-c', 'ip link set lo up && ip addr add ' + PHONE_ADDRESS +
         '/24 dev kvd-phone && ip link set kvd-phone up']);
    // Both ends up: the pair carries packets.
    await eventually(() => /state UP/.test(run(['ip', 'link', 'show', 'kvd-desk'])),
                     'the veth pair to come up');
  }

  // A script that runs Chromium in the phone's namespace with the arguments
  // playwright gives it; the pipes it talks over are inherited.
  chromiumWrapper(dir) {
    const file = join(dir, 'chromium-in-phone-namespace');
    const quoted = [...this.nsenter, CHROMIUM].map((a) => `'${a}'`).join(' ');
    writeFileSync(file, `#!/bin/sh\nexec ${quoted} "$@"\n`);
    chmodSync(file, 0o755);
    return file;
  }

  async stop() {
    // The namespace and the phone's end of the pair go with their last process.
    await end(this.holder, 'SIGKILL');
    spawnSync('ip', ['link', 'del', 'kvd-desk']);
  }
}

// A private jackd on the dummy backend. It shares the JACK integration
// tests' few server names (libjack keeps a machine-wide table of servers),
// each held through its lock file while in use: the shell takes the lock on
// a descriptor jackd keeps, so the lock lasts as long as that server.
export class JackServer {
  // 2048-frame periods (43 ms) leave every client of a loaded 2-core machine
  // time to finish its cycle, as the JACK tests run.
  constructor(period = 2048) { this.period = period; }

  async start() {
    const LOCK_TAKEN = 75;
    const script = 'exec 9<>"$0" && flock -n 9 || exit ' + LOCK_TAKEN + '; exec jackd -n "$1" ' +
                   '--no-realtime -d dummy -r 48000 -p "$2"';
    await eventually(async () => {
      for (let slot = 0; slot < 4; ++slot) {
        const name = 'kvd-test-' + slot;
        const child = spawnTied(['sh', '-c', script, `/tmp/kvd-jack-test-${slot}.lock`, name,
                                 String(this.period)], { stdio: 'ignore' }, 'TERM');
        const exited = new Promise((r) => child.once('exit', (code) => r(code)));
        this.name = name;
        this.child = child;
        const up = await Promise.race([exited.then(() => false), this.#answers(exited)]);
        if (up) return true;
        await end(child);
        this.child = undefined;
      }
      return false;
    }, 'a free JACK server name', 120000);
  }

  // Whether jack_lsp reaches the server before the server's process ends.
  async #answers(exited) {
    let gone = false;
    exited.then(() => { gone = true; });
    const until = Date.now() + 20000;
    while (!gone && Date.now() < until) {
      if (spawnSync('jack_lsp', [], { env: this.env() }).status === 0) return true;
      await delay(50);
    }
    return false;
  }

  // What a client of this server needs in its environment.
  env(base = process.env) {
    return { ...base, JACK_DEFAULT_SERVER: this.name, JACK_NO_START_SERVER: '1' };
  }

  async stop() { await end(this.child); }
}

// A JACK MIDI client of the test's own (midi_peer): 'device' is a keyboard as
// JACK's ALSA bridge shows one, 'in' the DAW's input. Keeps what it sent or
// received, with the peer's JACK time.
export class MidiPeer {
  constructor(server, client, port, kind) {
    const program = process.env.KVD_MIDI_PEER;
    if (!program) throw new Error('KVD_MIDI_PEER must name the midi_peer program');
    this.messages = [];
    this.answers = [];
    this.child = spawnTied([program, client, port, kind],
                           { stdio: ['pipe', 'pipe', 'ignore'], env: server.env() });
    this.ready = new Promise((resolve, reject) => {
      this.child.once('exit', (code) => reject(new Error(`midi_peer ${client} exited: ${code}`)));
      readLines(this.child.stdout, (line) => {
        const words = line.split(' ');
        if (words[0] === 'ready') resolve();
        else if (words[0] === 'connected') this.answers.push(words[1] === '1');
        else if (words[0] === 'sent' || words[0] === 'recv') {
          this.messages.push({ usec: Number(words[1]),
                               bytes: words.slice(4).map((h) => parseInt(h, 16)) });
        }
      });
    });
  }

  send(bytes) {
    this.child.stdin.write('send 0 ' + bytes.map((b) => b.toString(16)).join(' ') + '\n');
  }

  // Connects source to this input; whether JACK agreed.
  async connectFrom(source) {
    const asked = this.answers.length;
    this.child.stdin.write('connect ' + source + '\n');
    await eventually(() => this.answers.length > asked, 'midi_peer\'s answer');
    return this.answers[asked];
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((r) => this.child.once('exit', r));
    this.child.stdin.end();  // the peer closes its client and exits
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
}

// The real program with no window, its settings in a folder of its own.
export class Program {
  constructor(env) { this.env = env; this.stderr = ''; }

  start() {
    const program = process.env.KVD_PROGRAM;
    if (!program) throw new Error('KVD_PROGRAM must name the program');
    this.config = mkdtempSync(join(tmpdir(), 'kvd-phone-e2e-config-'));
    return new Promise((resolve, reject) => {
      this.child = spawnTied([program, '--no-window'],
                             { stdio: ['ignore', 'pipe', 'pipe'],
                               env: { ...this.env, XDG_CONFIG_HOME: this.config } }, 'TERM');
      const timer = setTimeout(() => reject(new Error('no page line in 30 s: ' + this.stderr)),
                               30000);
      this.child.stderr.on('data', (d) => { this.stderr += d; });
      readLines(this.child.stdout, (line) => {
        const m = line.match(/^Korvanda page: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})$/);
        if (m) { clearTimeout(timer); this.pageUrl = m[1]; resolve(m[1]); }
      });
      this.child.once('exit', (code) => reject(new Error('program exited early with ' + code +
                                                         ': ' + this.stderr)));
    });
  }

  async stop() {
    await end(this.child);
    if (this.config) rmSync(this.config, { recursive: true, force: true });
  }
}

// The desktop page in a browser here, with every event it receives kept in
// window.kvdEvents ({event, payload, at}; at on the machine's clock, in ms
// with fractions) and a call helper.
export async function openDesktopPage(browser, pageUrl) {
  const page = await browser.newPage();
  await page.goto(pageUrl);
  await page.evaluate(() => {
    window.kvdEvents = [];
    for (const event of ['status', 'phone_page', 'log']) {
      korvanda.listen(event, (payload) => window.kvdEvents.push(
          { event, payload, at: performance.timeOrigin + performance.now() }));
    }
  });
  page.call = (cmd, args) => page.evaluate(([c, a]) => korvanda.invoke(c, a), [cmd, args]);
  page.events = (event) => page.evaluate((e) => window.kvdEvents.filter((k) => k.event === e),
                                         event);
  return page;
}

// The whole set-up; stop() ends everything it started, in reverse.
export class Rig {
  async start() {
    this.dir = mkdtempSync(join(tmpdir(), 'kvd-phone-e2e-'));
    this.phoneNet = new PhoneNamespace();
    await this.phoneNet.start();
    this.jack = new JackServer();
    await this.jack.start();
    this.keyboard = new MidiPeer(this.jack, 'Phone Test Keys', 'out', 'device');
    this.daw = new MidiPeer(this.jack, 'DAW', 'in', 'in');
    await Promise.all([this.keyboard.ready, this.daw.ready]);
    this.program = new Program(this.jack.env());
    await this.program.start();
    this.desktopBrowser = await launchChromium();
    this.phoneBrowser = await launchChromium(this.phoneNet.chromiumWrapper(this.dir));
    this.desktop = await openDesktopPage(this.desktopBrowser, this.program.pageUrl);
  }

  // A phone held upright: a 390 x 844 screen, touch, a mobile viewport.
  async openPhone(url) {
    const context = await this.phoneBrowser.newContext({
      viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true,
    });
    const page = await context.newPage();
    const response = await page.goto(url);
    return { page, response };
  }

  // Connects the DAW to the program's port once it is up, and waits until
  // the keyboard's messages come out there: polyphonic pressure passes
  // translation unchanged.
  async connectDaw() {
    await eventually(() => this.daw.connectFrom('Korvanda:Korvanda'), 'the DAW\'s connection');
    const probe = [0xa0, 0x00, 0x00];
    await eventually(async () => {
      this.keyboard.send(probe);
      await delay(100);
      return this.daw.messages.some((m) => same(m.bytes, probe));
    }, 'the keyboard to reach the DAW through the program');
  }

  // Plays message on the keyboard until arrived() holds. A JACK client of a
  // loaded machine running at normal priority now and then misses its cycle,
  // and JACK drops that cycle's MIDI: after a few seconds without it the
  // message goes again.
  async playUntil(message, arrived, what) {
    const until = Date.now() + 30000;
    for (let times = 0; ; ++times) {
      if (times > 0) console.log(`# ${what}: not there after ${3 * times} s, played again`);
      this.keyboard.send(message);
      const again = Date.now() + 3000;
      while (Date.now() < again) {
        if (arrived()) return;
        await delay(10);
      }
      if (Date.now() > until) {
        const received = this.daw.messages.map((m) => m.bytes.map((b) => b.toString(16)).join(' '));
        throw new Error(`timed out waiting for ${what}; the DAW received: ${received.join(', ')}` +
                        `; the program said: ${this.program.stderr}`);
      }
    }
  }

  async stop() {
    await this.phoneBrowser?.close();
    await this.desktopBrowser?.close();
    await this.program?.stop();
    await this.keyboard?.stop();
    await this.daw?.stop();
    await this.jack?.stop();
    await this.phoneNet?.stop();
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}

export function same(a, b) {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}
