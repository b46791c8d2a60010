"""One submission session over STARTTLS, for the Python peers of the TLS
tests: aiosmtpd listening on 127.0.0.1 (a port of its own), STARTTLS and
authentication required, until one session ends or the deadline passes.
Prints "port N" once listening, then the lines of `report` and "end"."""

import asyncio
import os
import ssl

from aiosmtpd.smtp import SMTP


def serve_one_session(handler, certs, deadline, report, hostname, **smtp_options):
    asyncio.run(_serve(handler, certs, deadline, report, hostname, smtp_options))


async def _serve(handler, certs, deadline, report, hostname, smtp_options):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(certs, "good.pem"), os.path.join(certs, "good.key"))
    done = asyncio.Event()

    class OneSession(SMTP):
        def connection_lost(self, error):
            super().connection_lost(error)
            done.set()

    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: OneSession(handler, tls_context=context, require_starttls=True, auth_required=True,
                           auth_require_tls=True, hostname=hostname, **smtp_options),
        "127.0.0.1", 0)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    try:
        await asyncio.wait_for(done.wait(), deadline)
    except asyncio.TimeoutError:
        pass
    server.close()
    for line in report:
        print(line)
    print("end", flush=True)
