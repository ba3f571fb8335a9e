#!/usr/bin/env python3
"""Servers of the target namespace for the capture tests, all on one address:
  TCP port+0: reads a request until the client half-closes, then sends 1 MiB and closes
              (nothing unless the request came whole);
  TCP port+1: echoes each line;
  UDP 53:     answers every DNS query with one A record 192.0.2.99;
  UDP 54:     answers each datagram D first from port 55 with b"other:" + D, then from 54 with
              b"reply:" + D.
Prints "ready" once every socket listens. Usage: tgt_servers.py ADDRESS PORT"""
import socket
import sys
import threading

ADDR, PORT = sys.argv[1], int(sys.argv[2])
REPLY = bytes((i * 131 + 7) & 0xFF for i in range(1 << 20))


def halfclose(conn):
    with conn:
        req = b""
        while True:
            b = conn.recv(65536)
            if not b:
                break
            req += b
        if req == b"GET /big\r\n\r\n":  # the whole request, ended by the half-close
            conn.sendall(REPLY)


def echo(conn):
    with conn:
        f = conn.makefile("rwb")
        for line in f:
            f.write(line)
            f.flush()


def serve(sock, fn):
    while True:
        c, _ = sock.accept()
        threading.Thread(target=fn, args=(c,), daemon=True).start()


def dns(sock):
    while True:
        q, src = sock.recvfrom(2048)
        if len(q) < 12:
            continue
        # Header: same ID, response + recursion available, one question, one answer.
        ans = q[:2] + b"\x81\x80" + q[4:6] + b"\x00\x01\x00\x00\x00\x00" + q[12:]
        ans += b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + bytes([192, 0, 2, 99])
        sock.sendto(ans, src)


def twoport(sock, other):
    while True:
        d, src = sock.recvfrom(2048)
        other.sendto(b"other:" + d, src)
        sock.sendto(b"reply:" + d, src)


def listen(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ADDR, port))
    s.listen(64)
    return s


a, b = listen(PORT), listen(PORT + 1)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind((ADDR, 53))
threading.Thread(target=serve, args=(a, halfclose), daemon=True).start()
threading.Thread(target=serve, args=(b, echo), daemon=True).start()
u54 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u54.bind((ADDR, 54))
u55 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u55.bind((ADDR, 55))
threading.Thread(target=dns, args=(u,), daemon=True).start()
threading.Thread(target=twoport, args=(u54, u55), daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
