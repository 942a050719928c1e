#!/usr/bin/env python3
"""Registers idle peers on a running server and follows its resident memory.

Peers connect from 127.0.0.2 up (one source address per 20,000 peers, so
that no address runs out of ephemeral ports), upgrade, say HELLO, and stay
silent. Prints `key value` lines: the server's VmRSS idle, with every peer,
and at moments after they all left; the registration rate; and every limit
met on the way, with how many peers it stopped.
"""

import argparse
import asyncio
import collections
import resource
import time

UPGRADE = (b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
HELLO_REPLY = b"\x81\x05HELLO"
PEERS_PER_SOURCE = 20000


def masked_frame(opcode, payload):
    mask = b"\x1a\x2b\x3c\x4d"
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked


def text_frame(text):
    return masked_frame(0x1, text.encode())


async def answer_pings(reader, writer):
    """Keeps an idle peer alive: the server closes a connection that leaves
    its pings unanswered."""
    try:
        while True:
            head = await reader.readexactly(2)
            size = head[1] & 0x7F
            if size == 126:
                size = int.from_bytes(await reader.readexactly(2), "big")
            elif size == 127:
                size = int.from_bytes(await reader.readexactly(8), "big")
            payload = await reader.readexactly(size)
            if head[0] & 0x0F == 0x9:
                writer.write(masked_frame(0xA, payload))
    except (OSError, asyncio.IncompleteReadError):
        pass


class Resident:
    """The server's VmRSS in KiB. The file stays open: the generator may use
    up its descriptors on the way."""

    def __init__(self, pid):
        self.path = f"/proc/{pid}/status"
        self.status = open(self.path)

    def kib(self):
        self.status.seek(0)
        for line in self.status.read().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise RuntimeError(f"no VmRSS in {self.path}")


async def register(port, index, limits):
    source = f"127.0.{index // PEERS_PER_SOURCE // 254}.{2 + index // PEERS_PER_SOURCE % 254}"
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 30)
        writer.write(UPGRADE)
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
        if not head.startswith(b"HTTP/1.1 101 "):
            limits["refused: " + head.split(b"\r\n")[0].decode(errors="replace")] += 1
            writer.close()
            return None
        writer.write(text_frame(f"HELLO idle{index}"))
        reply = await asyncio.wait_for(reader.readexactly(len(HELLO_REPLY)), 30)
        if reply != HELLO_REPLY:
            limits["not registered: " + repr(reply)] += 1
            writer.close()
            return None
        return writer, asyncio.ensure_future(answer_pings(reader, writer))
    except OSError as e:
        limits[f"{e.strerror or e} (errno {e.errno})"] += 1
    except asyncio.TimeoutError:
        limits["no answer within 30 s"] += 1
    except asyncio.IncompleteReadError:
        limits["connection ended by the server"] += 1
    return None


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--peers", type=int, required=True)
    parser.add_argument("--concurrency", type=int, default=256)
    parser.add_argument("--after", default="1,2,5,10,30,60", help="seconds after the peers left")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"client_descriptor_limit {hard}")

    resident = Resident(args.pid)
    idle = resident.kib()
    print(f"idle_kib {idle}")
    limits = collections.Counter()
    writers = []
    gate = asyncio.Semaphore(args.concurrency)

    async def one(index):
        async with gate:
            peer = await register(args.port, index, limits)
            if peer is not None:
                writers.append(peer)

    started = time.monotonic()
    await asyncio.gather(*(one(i) for i in range(args.peers)))
    seconds = time.monotonic() - started
    await asyncio.sleep(2)
    peak = resident.kib()
    print(f"registered {len(writers)}")
    print(f"registration_seconds {seconds:.2f}")
    print(f"registrations_per_second {len(writers) / seconds:.0f}")
    print(f"peak_kib {peak}")
    if writers:
        print(f"bytes_per_peer {(peak - idle) * 1024 // len(writers)}")
    for limit, count in limits.most_common():
        print(f"limit_met {count} peers: {limit}")

    for writer, pings in writers:
        pings.cancel()
        writer.close()
    left = time.monotonic()
    for mark in (float(s) for s in args.after.split(",")):
        await asyncio.sleep(max(0.0, left + mark - time.monotonic()))
        now = resident.kib()
        returned = 100.0 * (peak - now) / (peak - idle) if peak > idle else 0.0
        print(f"after_{mark:g}s_kib {now} returned_percent {returned:.0f}")


asyncio.run(main())
