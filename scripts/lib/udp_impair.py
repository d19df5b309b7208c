#!/usr/bin/env python3
"""A UDP relay that loses and delays packets, for the soak's loss and delay
runs: the links talk to LISTEN as if it were the audio server, and every
datagram in either direction is dropped with probability LOSS or else sent on
after DELAY ms. Each client address gets an upstream socket of its own, so
the server sees one peer per link, as it would without us.

The kernel of the machine this was written on has no netem qdisc, which is
what would normally do this; the two loopback addresses and this process
play the same part (loss per direction, a fixed one-way delay).

  udp_impair.py --listen 127.0.0.201:8890 --to 127.0.0.200:8890 --loss 0.05 --delay-ms 25

Counts are printed on SIGUSR1 and at exit. Stops on SIGTERM or SIGINT.
SIGUSR2 blacks the path out (every datagram either way dropped, as a cable
pulled) and the next SIGUSR2 restores it; each toggle prints a line
("udp_impair: blackout on" / "udp_impair: blackout off").

With --dump FILE every datagram passed upstream (towards --to) is also
appended to FILE as a 4-byte big-endian length and its bytes: what a capture
of the link's UDP would show, for the tests that look at the wire.
"""
import argparse
import asyncio
import random
import signal
import sys


class Upstream(asyncio.DatagramProtocol):
    def __init__(self, relay, client):
        self.relay = relay
        self.client = client
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.relay.pass_on(data, lambda d: self.relay.front.sendto(d, self.client), "down")


class Relay(asyncio.DatagramProtocol):
    def __init__(self, loop, target, loss, delay, seed, dump=None):
        self.loop = loop
        self.dump = dump
        self.target = target
        self.loss = loss
        self.delay = delay
        self.random = random.Random(seed)
        self.front = None
        self.upstreams = {}
        self.counts = {"up": [0, 0], "down": [0, 0]}  # [passed, dropped]
        self.blackout = False

    def connection_made(self, transport):
        self.front = transport

    def toggle_blackout(self):
        self.blackout = not self.blackout
        print(f"udp_impair: blackout {'on' if self.blackout else 'off'}", flush=True)

    def pass_on(self, data, send, direction):
        # The draw is made even in a blackout, so the loss pattern after it
        # is the one a run without the blackout would have had.
        lost = self.random.random() < self.loss
        if lost or self.blackout:
            self.counts[direction][1] += 1
            return
        self.counts[direction][0] += 1
        if self.dump is not None and direction == "up":
            self.dump.write(len(data).to_bytes(4, "big") + data)
            self.dump.flush()
        if self.delay > 0:
            self.loop.call_later(self.delay, send, data)
        else:
            send(data)

    def datagram_received(self, data, addr):
        up = self.upstreams.get(addr)
        if up is None:
            up = Upstream(self, addr)
            self.upstreams[addr] = up
            self.loop.create_task(self.open_upstream(up))
            up.pending = [data]
            return
        if up.transport is None:
            up.pending.append(data)
            return
        self.pass_on(data, lambda d: up.transport.sendto(d), "up")

    async def open_upstream(self, up):
        await self.loop.create_datagram_endpoint(lambda: up, remote_addr=self.target)
        for data in up.pending:
            self.pass_on(data, lambda d: up.transport.sendto(d), "up")
        up.pending = []

    def report(self):
        total = lambda c: c[0] + c[1]
        parts = []
        for d in ("up", "down"):
            c = self.counts[d]
            share = 100.0 * c[1] / total(c) if total(c) else 0.0
            parts.append(f"{d}: {c[0]} passed, {c[1]} dropped ({share:.1f} %)")
        print("udp_impair: " + "; ".join(parts) + f"; {len(self.upstreams)} peers", flush=True)


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True, type=address)
    p.add_argument("--to", required=True, type=address)
    p.add_argument("--loss", type=float, default=0.0)
    p.add_argument("--delay-ms", type=float, default=0.0)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--dump")
    a = p.parse_args()
    loop = asyncio.get_running_loop()
    dump = open(a.dump, "wb") if a.dump else None
    relay = Relay(loop, a.to, a.loss, a.delay_ms / 1000.0, a.seed, dump)
    await loop.create_datagram_endpoint(lambda: relay, local_addr=a.listen)
    print(f"udp_impair: {a.listen[0]}:{a.listen[1]} -> {a.to[0]}:{a.to[1]}, "
          f"loss {a.loss * 100:.1f} %, delay {a.delay_ms:.0f} ms each way", flush=True)
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    loop.add_signal_handler(signal.SIGINT, done.set)
    loop.add_signal_handler(signal.SIGUSR1, relay.report)
    loop.add_signal_handler(signal.SIGUSR2, relay.toggle_blackout)
    await done.wait()
    relay.report()
    if dump is not None:
        dump.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
