#!/usr/bin/env python3
"""Relays ports to upstream servers, delaying everything the servers answer by a fixed time per
port (TCP streams and UDP datagrams alike): a round trip through the relay takes that much
longer, as with tc netem on the server's side. Stands in where the kernel has no netem.

usage: delay_relay.py LISTEN_IP UPSTREAM_IP tcp|udp:PORT:UPSTREAM_PORT:DELAY_MS ...
Prints "relay ready" once every port is bound.
"""
import asyncio
import sys


async def tcp_port(listen, upstream, port, upstream_port, delay):
    loop = asyncio.get_running_loop()

    async def serve(client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(upstream, upstream_port)
        except OSError:
            client_writer.close()
            return

        async def forward():
            try:
                while data := await client_reader.read(65536):
                    up_writer.write(data)
                    await up_writer.drain()
            except OSError:
                pass
            finally:
                if up_writer.can_write_eof():
                    try:
                        up_writer.write_eof()
                    except OSError:
                        pass

        async def answer():
            # Each chunk leaves `delay` after it arrived; order is kept.
            try:
                while data := await up_reader.read(65536):
                    loop.call_later(delay, client_writer.write, data)
            except OSError:
                pass
            loop.call_later(delay, client_writer.close)

        await asyncio.gather(forward(), answer())
        up_writer.close()

    await asyncio.start_server(serve, listen, port)


class Upstream(asyncio.DatagramProtocol):
    def __init__(self, relay, client, delay):
        self.relay, self.client, self.delay = relay, client, delay

    def datagram_received(self, data, _addr):
        loop = asyncio.get_running_loop()
        loop.call_later(self.delay, self.relay.transport.sendto, data, self.client)


class UdpRelay(asyncio.DatagramProtocol):
    def __init__(self, upstream, upstream_port, delay):
        self.upstream, self.upstream_port, self.delay = upstream, upstream_port, delay
        self.transport = None
        self.peers = {}

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, client):
        peer = self.peers.get(client)
        if peer is None:
            peer = self.peers[client] = asyncio.get_running_loop().create_task(self.open(client))
        peer.add_done_callback(lambda t: t.result().sendto(data))

    async def open(self, client):
        transport, _ = await asyncio.get_running_loop().create_datagram_endpoint(
            lambda: Upstream(self, client, self.delay), remote_addr=(self.upstream, self.upstream_port))
        return transport


async def main(listen, upstream, specs):
    loop = asyncio.get_running_loop()
    for spec in specs:
        kind, port, upstream_port, delay_ms = spec.split(":")
        delay = int(delay_ms) / 1000
        if kind == "tcp":
            await tcp_port(listen, upstream, int(port), int(upstream_port), delay)
        else:
            await loop.create_datagram_endpoint(lambda u=int(upstream_port), d=delay: UdpRelay(upstream, u, d),
                                                local_addr=(listen, int(port)))
    print("relay ready", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
