#!/usr/bin/python3
"""The rule of the largest mailbox provider, as a milter for Postfix: a
message without exactly one well-formed Message-ID is refused at the end of
its data with the provider's own words. Listens on 127.0.0.1:PORT and stops
by itself when the process that started it is gone, or after an hour.

    message_id_milter.py PORT
"""
import os
import re
import sys
import threading
import time

import Milter

WELL_FORMED = re.compile(r'\s*<[^<>@\s]+@[^<>@\s]+>\s*')


class MessageIdRule(Milter.Base):
    def __init__(self):
        self.ids = []

    def envfrom(self, sender, *parameters):
        self.ids = []
        return Milter.CONTINUE

    def header(self, name, value):
        if name.lower() == 'message-id':
            self.ids.append(value)
        return Milter.CONTINUE

    def eom(self):
        print('message-id rule: %s' % (self.ids or 'no Message-ID'), file=sys.stderr, flush=True)
        if len(self.ids) == 1 and WELL_FORMED.fullmatch(self.ids[0]):
            return Milter.ACCEPT
        self.setreply('550', '5.7.1', 'Messages missing a valid Message-ID header are not accepted.')
        return Milter.REJECT


def stop_with_parent(parent):
    deadline = time.monotonic() + 3600
    while os.getppid() == parent and time.monotonic() < deadline:
        time.sleep(1)
    os._exit(0)


def main():
    port = int(sys.argv[1])
    threading.Thread(target=stop_with_parent, args=(os.getppid(),), daemon=True).start()
    Milter.factory = MessageIdRule
    Milter.runmilter('message-id-rule', 'inet:%d@127.0.0.1' % port, 60)


if __name__ == '__main__':
    main()
