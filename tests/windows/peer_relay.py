#!/usr/bin/python3
"""Lets a Windows test program under Wine run a Linux peer program (such as
node with the npm rtpmidi package) and talk to it over its stdin and stdout,
as the Linux tests do with a child process. Listens on 127.0.0.1:PORT inside
the test's network namespace; each connection runs one peer.

Lines from the test:  START <cwd>\\t<arg0>\\t<arg1>...   IN <text>
                      SIGNAL <number>                   WAIT
Lines to the test:    OUT <a line the peer printed>     EXIT <waitpid status>
                      CLOSED (the peer closed its stdout)
A connection that closes ends its peer (SIGKILL) if it still runs."""
import os
import signal
import socket
import subprocess
import sys
import threading


def serve(conn):
    peer = None
    reader = conn.makefile('r', encoding='utf-8', newline='\n')
    send_lock = threading.Lock()

    def send(line):
        with send_lock:
            try:
                conn.sendall((line + '\n').encode('utf-8'))
            except OSError:
                pass

    def pump(stream):
        for line in stream:
            send('OUT ' + line.rstrip('\n'))
        send('CLOSED')

    try:
        for line in reader:
            line = line.rstrip('\n')
            verb, _, rest = line.partition(' ')
            if verb == 'START' and peer is None:
                cwd, *argv = rest.split('\t')
                peer = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
                threading.Thread(target=pump, args=(peer.stdout,), daemon=True).start()
            elif verb == 'IN' and peer is not None:
                peer.stdin.write(rest + '\n')
                peer.stdin.flush()
            elif verb == 'SIGNAL' and peer is not None:
                peer.send_signal(int(rest))
            elif verb == 'WAIT' and peer is not None:
                code = peer.wait()
                # As waitpid reports it: the exit code in the second byte, or the signal.
                send('EXIT %d' % ((code << 8) if code >= 0 else -code))
    finally:
        if peer is not None and peer.poll() is None:
            peer.kill()
            peer.wait()
        conn.close()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(('127.0.0.1', int(sys.argv[1])))
    server.listen(8)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == '__main__':
    main()
