#!/usr/bin/env python3
"""A scripted SMTP relay on a loopback address for the tests of KORVEX32.OCX.

The control under Wine always connects to port 25, so the relay listens on
port 25 of a loopback address of its own. It answers every session with the
same replies (see REPLIES), except where an address asks for a refusal:

  MAIL FROM with "refuse-mail" in the address  ->  553
  RCPT TO with "refuse-rcpt" in the address    ->  550

EHLO is a command it does not know (500), unless --ehlo lists the
extensions that it then answers EHLO with ("8BITMIME,SMTPUTF8"). RSET is
answered 250, as relays do, and drops the chunks of a message begun with
BDAT.

After DATA it takes the content up to the end-of-data mark and only then
replies. When --ehlo lists CHUNKING it takes BDAT <size> [LAST] as well: it
reads exactly <size> bytes after the command, and joins the chunks into one
message at LAST. Every session is written to <record>/session-<n>.json: the
commands as received (CR LF removed), the content between DATA and the mark
exactly as sent, or the joined chunks (ISO-8859-1 text), and the replies.
Its "flights" are the commands grouped as they came: a command whose first
byte was there before the reply to the one before it went out travels in
that one's flight; the others start a flight of their own.

It stops by itself: after --idle-limit seconds without a connection, after
--life-limit seconds in all, and a client that stays silent for
--read-limit seconds loses its session.
"""

import argparse
import json
import os
import socket
import sys
import time

REPLIES = {
    "greeting": "220 relay.korvex.test ESMTP ready\r\n",
    "helo": "250 relay.korvex.test greets you\r\n",
    "mail": "250 2.1.0 sender ok\r\n",
    "mail-refused": "553 5.1.8 sender refused\r\n",
    "rcpt": "250 2.1.5 recipient ok\r\n",
    "rcpt-refused": "550 5.1.1 no such user\r\n",
    "data": "354 end data with <CR><LF>.<CR><LF>\r\n",
    "queued": "250 2.0.0 message queued\r\n",
    "chunk": "250 2.0.0 chunk received\r\n",
    "reset": "250 2.0.0 reset\r\n",
    "syntax": "501 5.5.4 syntax error\r\n",
    "quit": "221 2.0.0 bye\r\n",
    "unknown": "500 5.5.2 command not recognised\r\n",
}


class Session:
    def __init__(self, connection, read_limit, extensions):
        self.extensions = extensions
        self.connection = connection
        self.connection.settimeout(read_limit)
        self.buffer = b""
        self.record = {"commands": [], "replies": [], "messages": [], "flights": []}
        self.chunks = []

    def reply(self, key):
        text = REPLIES[key]
        self.record["replies"].append(text)
        self.connection.sendall(text.encode("latin-1"))

    def read_until(self, mark):
        while mark not in self.buffer:
            chunk = self.connection.recv(65536)
            if not chunk:
                raise EOFError("client closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer.split(mark, 1)
        return data

    def read_exactly(self, count):
        while len(self.buffer) < count:
            chunk = self.connection.recv(65536)
            if not chunk:
                raise EOFError("client closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def run(self):
        self.reply("greeting")
        while True:
            if not self.buffer or not self.record["flights"]:
                self.record["flights"].append([])
            line = self.read_until(b"\r\n").decode("latin-1")
            self.record["commands"].append(line)
            self.record["flights"][-1].append(line)
            verb = line[:4].upper()
            if verb == "HELO":
                self.reply("helo")
            elif verb == "EHLO" and self.extensions:
                lines = ["relay.korvex.test greets you"] + self.extensions
                text = "".join(f"250-{line}\r\n" for line in lines[:-1]) + f"250 {lines[-1]}\r\n"
                self.record["replies"].append(text)
                self.connection.sendall(text.encode("latin-1"))
            elif verb == "MAIL":
                self.reply("mail-refused" if "refuse-mail" in line else "mail")
            elif verb == "RCPT":
                self.reply("rcpt-refused" if "refuse-rcpt" in line else "rcpt")
            elif verb == "DATA":
                self.reply("data")
                # The mark follows the CR LF of the last content line.
                content = self.read_until(b"\r\n.\r\n")
                self.record["messages"].append(content.decode("latin-1") + "\r\n")
                self.reply("queued")
            elif verb == "BDAT" and "CHUNKING" in self.extensions:
                words = line.split()
                last = [word.upper() for word in words[2:]] == ["LAST"]
                if len(words) not in (2, 3) or not words[1].isdigit() or (len(words) == 3 and not last):
                    self.reply("syntax")
                    continue
                self.chunks.append(self.read_exactly(int(words[1])))
                if last:
                    self.record["messages"].append(b"".join(self.chunks).decode("latin-1"))
                    self.chunks = []
                    self.reply("queued")
                else:
                    self.reply("chunk")
            elif verb == "RSET":
                self.chunks = []
                self.reply("reset")
            elif verb == "QUIT":
                self.reply("quit")
                return
            else:
                self.reply("unknown")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.109")
    parser.add_argument("--port", type=int, default=25)
    parser.add_argument("--record", required=True, help="directory for the session records")
    parser.add_argument("--idle-limit", type=float, default=180.0)
    parser.add_argument("--life-limit", type=float, default=900.0)
    parser.add_argument("--read-limit", type=float, default=60.0)
    parser.add_argument("--ehlo", default="", help="the extensions that EHLO lists, comma-separated")
    options = parser.parse_args()

    os.makedirs(options.record, exist_ok=True)
    # An address with a colon is IPv6 (inside a private network namespace).
    family = socket.AF_INET6 if ":" in options.address else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((options.address, options.port))
    listener.listen(8)
    print(f"relay listening on {options.address}:{options.port}", flush=True)

    started = time.monotonic()
    last_activity = started
    sessions = 0
    while True:
        now = time.monotonic()
        remaining = min(options.idle_limit - (now - last_activity), options.life_limit - (now - started))
        if remaining <= 0:
            break
        listener.settimeout(remaining)
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            break
        sessions += 1
        session = Session(connection, options.read_limit, [e for e in options.ehlo.split(",") if e])
        try:
            session.run()
            session.record["ended"] = "quit"
        except (EOFError, OSError) as error:
            session.record["ended"] = str(error)
        finally:
            connection.close()
        with open(os.path.join(options.record, f"session-{sessions:03d}.json"), "w", encoding="utf-8") as out:
            json.dump(session.record, out, indent=1)
        last_activity = time.monotonic()
    listener.close()
    print(f"relay stopped after {sessions} sessions", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
