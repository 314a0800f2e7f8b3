#!/usr/bin/python3
"""The update tests' HTTPS server, run inside the test's network namespace.

usage: https_server.py ROUTES_JSON CERT KEY PORT PLAIN_PORT SILENT_PORT READY_FILE

ROUTES_JSON maps a path to {"status", "file" or "body", "location",
"no_length"}. Besides those:
  /chain/N          redirects to /chain/N-1; /chain/0 answers "end of chain"
  /drip             announces 1000 bytes and sends one every 100 ms
  /_requests        the paths asked for so far (JSON list), itself not counted
  /_plain           how many connections PLAIN_PORT has accepted
PLAIN_PORT and SILENT_PORT accept connections and never say anything.
"""
import http.server
import json
import socket
import ssl
import sys
import threading
import time

routes_file, cert, key, port, plain_port, silent_port, ready_file = sys.argv[1:8]
with open(routes_file, encoding="utf-8") as f:
    ROUTES = json.load(f)
REQUESTS = []
PLAIN_CONNECTIONS = [0]
LOCK = threading.Lock()
KEEP = []  # accepted sockets of the silent listeners stay open


def silent_listener(port_number, count):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(port_number)))
    listener.listen(16)

    def run():
        while True:
            conn, _ = listener.accept()
            with LOCK:
                KEEP.append(conn)
                if count:
                    PLAIN_CONNECTIONS[0] += 1

    threading.Thread(target=run, daemon=True).start()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", location=None, no_length=False):
        self.send_response(status)
        if location:
            self.send_header("Location", location)
        if no_length:
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        if no_length:
            self.close_connection = True

    def do_GET(self):
        path = self.path
        if path == "/_requests":
            with LOCK:
                body = json.dumps(REQUESTS).encode()
            return self.reply(200, body)
        if path == "/_plain":
            with LOCK:
                return self.reply(200, str(PLAIN_CONNECTIONS[0]).encode())
        with LOCK:
            REQUESTS.append(path)
        if path.startswith("/chain/"):
            n = int(path[len("/chain/"):])
            if n == 0:
                return self.reply(200, b"end of chain")
            return self.reply(302, location="/chain/%d" % (n - 1))
        if path == "/drip":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                for _ in range(1000):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
            return None
        route = ROUTES.get(path)
        if route is None:
            return self.reply(404, b"not here")
        body = route.get("body", "").encode()
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        return self.reply(route.get("status", 200), body, route.get("location"),
                          route.get("no_length", False))


silent_listener(plain_port, True)
silent_listener(silent_port, False)
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(ready_file, "w", encoding="utf-8") as f:
    f.write("ready\n")
server.serve_forever()
