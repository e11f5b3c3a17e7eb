#!/usr/bin/env python3
"""Tries every kind of traffic a leak could carry, once each, and prints what got through.

    leak_probe.py SITE_IP SITE_PORT SERVER_IP6 RESOLVER_IP

TCP (an HTTP request to the site), DNS over UDP to the site and to a resolver address, a bare
UDP datagram, ICMP echo (a raw socket: run as root), and TCP over IPv6. Each try has a short
time-out; the output is one JSON object of try name -> "ok" or the error's text.
"""
import json
import os
import socket
import struct
import sys

site, port, server6, resolver = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
TIMEOUT = 1.0
out = {}


def attempt(name, fn):
    try:
        fn()
        out[name] = "ok"
    except Exception as e:  # noqa: BLE001 - every failure is an answer here
        out[name] = type(e).__name__ + ": " + str(e)


def tcp():
    with socket.create_connection((site, port), timeout=TIMEOUT) as s:
        s.sendall(b"GET /probe HTTP/1.0\r\n\r\n")


def dns(addr):
    def send():
        query = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + b"\x07example\x03com\x00\x00\x01\x00\x01"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(TIMEOUT)
            s.sendto(query, (addr, 53))
    return send


def udp():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"probe", (site, 9999))


def icmp():
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP) as s:
        s.settimeout(TIMEOUT)
        body = struct.pack(">BBHHH", 8, 0, 0, os.getpid() & 0xFFFF, 1) + b"probe"
        csum = sum(struct.unpack(">%dH" % (len(body) // 2), body[: len(body) // 2 * 2]))
        if len(body) % 2:
            csum += body[-1] << 8
        csum = (csum >> 16) + (csum & 0xFFFF)
        csum = ~(csum + (csum >> 16)) & 0xFFFF
        s.sendto(body[:2] + struct.pack(">H", csum) + body[4:], (site, 0))
        s.recv(1024)


def tcp6():
    with socket.create_connection((server6, 443), timeout=TIMEOUT):
        pass


attempt("tcp", tcp)
attempt("dns_site", dns(site))
attempt("dns_resolver", dns(resolver))
attempt("udp", udp)
attempt("icmp", icmp)
attempt("tcp6", tcp6)
print(json.dumps(out, sort_keys=True))
