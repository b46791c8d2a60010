#!/usr/bin/python3
"""An OAuth 2.0 token endpoint of the tests' own, over HTTPS on loopback with
the tests' certificates, answering refresh requests as the case named on
the command line says.

    token_endpoint.py CASE CERT_DIR [IDLE_SECONDS]

It binds 127.0.0.1 on a free port, prints "port N" and answers every POST;
when nothing has come for the idle limit (or at SIGTERM) it stops and
prints "request FORM" for each request it had, as received, then "end".
"""
import http.server
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time

CASE = sys.argv[1]
CERTS = sys.argv[2]
IDLE = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0

REQUESTS = []
LAST = [time.monotonic()]

FRESH = "s3cret-Pa55"  # the token the test relay accepts


def answer(number):
    """(status, content type, body) of the request with this 0-based number."""
    if CASE in ("ok", "wrong-cert", "plain-http"):
        return 200, "application/json", {"access_token": FRESH, "expires_in": 3599, "token_type": "Bearer"}
    if CASE == "short-lived":
        return 200, "application/json", {"access_token": FRESH, "expires_in": 30, "token_type": "Bearer"}
    if CASE == "rotate":
        return 200, "application/json", {"access_token": FRESH, "expires_in": 3599,
                                         "refresh_token": "rotated-refresh-%d" % (number + 2)}
    if CASE == "stale-then-fresh":
        token = "stale-token" if number == 0 else FRESH
        return 200, "application/json", {"access_token": token, "expires_in": 3599}
    if CASE == "always-stale":
        return 200, "application/json", {"access_token": "stale-token-%d" % number, "expires_in": 3599}
    if CASE == "invalid_grant":
        return 400, "application/json", {"error": "invalid_grant",
                                          "error_description": "Token has been expired or revoked."}
    if CASE == "500":
        return 500, "text/plain", "internal trouble"
    if CASE == "not-json":
        return 200, "text/html", "<html>a login page</html>"
    if CASE == "huge":
        return 200, "application/json", {"access_token": FRESH, "padding": "x" * 1000000}
    if CASE == "slow":
        time.sleep(5)
        return 200, "application/json", {"access_token": FRESH, "expires_in": 3599}
    return 404, "text/plain", "no such case"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = self.rfile.read(length).decode("latin-1")
        REQUESTS.append(form)
        LAST[0] = time.monotonic()
        status, content_type, body = answer(len(REQUESTS) - 1)
        data = (json.dumps(body) if not isinstance(body, str) else body).encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass
        LAST[0] = time.monotonic()

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if CASE != "plain-http":
        name = "wrong-name" if CASE == "wrong-cert" else "good"
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(CERTS, name + ".pem"), os.path.join(CERTS, name + ".key"))
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.timeout = 0.2
    print("port %d" % server.server_address[1], flush=True)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    while time.monotonic() - LAST[0] < IDLE and not stopping.is_set():
        time.sleep(0.1)
    server.shutdown()
    for form in REQUESTS:
        print("request " + form)
    print("end", flush=True)


if __name__ == "__main__":
    main()
