'use strict';

// The npm package rtpmidi acting as an iPhone for the integration tests.
//
//   node rtpmidi_phone.js <address> <control port>
//
// Binds its two session sockets to <address>, never announces itself and
// waits to be invited. Writes "PEER <event>" lines on stdout: "ready" once
// bound, "connected" when both invitations were accepted, "synced" when its
// own clock round has completed (it sends MIDI only after that), "sent" after
// each line from stdin. Each stdin line is a list of MIDI messages in hex,
// separated by spaces ("b06500 b06402"), sent together in one RTP packet.
// SIGINT ends the session with BY and exits (the package's own handler);
// SIGTERM exits without a word.

const readline = require('readline');
const rtpmidi = require('rtpmidi');

rtpmidi.logger.level = 'error';
rtpmidi.logger.transports.forEach((t) => { t.silent = true; });

const [address, portText] = process.argv.slice(2);
const port = Number(portText);
const say = (event) => process.stdout.write(`PEER ${event}\n`);

// Made through the package's manager, whose own SIGINT handler ends every
// session it made (sending BY) before exiting. Not activated: the sockets are
// bound here, to the test's address.
const session = rtpmidi.manager.createSession({
  localName: 'Test phone',
  bonjourName: 'Test iPhone',
  port,
  published: false,
  activated: false,
});
session.on('ready', () => say('ready'));
session.on('error', (e) => { process.stderr.write(`session error: ${e}\n`); process.exit(3); });
session.on('streamAdded', () => {
  say('connected');
  const poll = setInterval(() => {
    if (session.getStreams().some((s) => s.latency !== null && s.timeDifference !== null)) {
      clearInterval(poll);
      say('synced');
    }
  }, 10);
});
session.controlChannel.bind(port, address);
session.messageChannel.bind(port + 1, address);

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  line.trim().split(/\s+/).filter(Boolean).forEach((hex) => {
    // An array, not a Buffer: the package copies arrays into the queue.
    session.sendMessage(0, Array.from(Buffer.from(hex, 'hex')));
  });
  setImmediate(() => say('sent'));
});
