#!/usr/bin/env python3
"""A TCP proxy on loopback that delays every byte by a fixed time in each
direction, for the bulk-send benchmark: 10 ms each way is a round trip of
20 ms, as between a client and a provider's relay. Bytes keep their order and
are not held back for one another (no bandwidth limit): what a flight sends
at once arrives at once, one delay later.

    delay_proxy.py --to PORT [--delay-ms 10] [--ready FILE] [--idle-exit S]

Listens on a free port of 127.0.0.1 (written to --ready), forwards each
connection to 127.0.0.1:PORT, and stops after --idle-exit seconds without a
connection open.
"""
import argparse
import asyncio
import time


async def pump(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    task = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(1 << 16)
            queue.put_nowait((loop.time() + delay, data))
            if not data:
                break
        await task
    except (ConnectionError, OSError):
        task.cancel()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--to", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=10.0)
    parser.add_argument("--ready")
    parser.add_argument("--idle-exit", type=float, default=60.0)
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0
    open_connections = 0
    last_activity = time.monotonic()

    async def serve(client_reader, client_writer):
        nonlocal open_connections, last_activity
        open_connections += 1
        try:
            relay_reader, relay_writer = await asyncio.open_connection("127.0.0.1", args.to)
            await asyncio.gather(pump(client_reader, relay_writer, delay), pump(relay_reader, client_writer, delay))
            relay_writer.close()
        except (ConnectionError, OSError):
            pass
        finally:
            client_writer.close()
            open_connections -= 1
            last_activity = time.monotonic()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    if args.ready:
        with open(args.ready + ".tmp", "w") as ready:
            ready.write(f"{port}\n")
        import os

        os.replace(args.ready + ".tmp", args.ready)
    while open_connections > 0 or time.monotonic() - last_activity < args.idle_exit:
        await asyncio.sleep(0.5)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
