#!/usr/bin/env python3
"""Clients of the capture tests; each prints one result line.
  halfclose HOST PORT             -> "len=N sha=HEX" of the reply to a request sent with a half-close
  idle HOST PORT SECONDS          -> "echo ok" when a connection idle for SECONDS still echoes
  dns SERVER PORT NAME            -> "answer=IP" of an A query
  twoport SERVER PORT             -> the first reply to each of two datagrams, "got=R1,R2"
  hold HOST PORT                  -> "connected" once a line echoed, then holds the connection
  bigecho HOST PORT N             -> "echo len=N same" when one N-byte line comes back whole
  socks-udp-dns PROXY PORT USER PASS SERVER DNSPORT NAME
                                  -> "answer=IP" of an A query through a SOCKS5 UDP association
"""
import hashlib
import socket
import struct
import sys
import threading
import time


def halfclose(host, port):
    s = socket.create_connection((host, int(port)), timeout=20)
    s.sendall(b"GET /big\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    data = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        data += b
    print("len=%d sha=%s" % (len(data), hashlib.sha256(data).hexdigest()), flush=True)


def idle(host, port, seconds):
    s = socket.create_connection((host, int(port)), timeout=20)
    f = s.makefile("rwb")
    f.write(b"first\n")
    f.flush()
    assert f.readline() == b"first\n"
    time.sleep(float(seconds))
    f.write(b"after idle\n")
    f.flush()
    print("echo ok" if f.readline() == b"after idle\n" else "echo broken", flush=True)


def query(name):
    q = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
    for part in name.split("."):
        q += bytes([len(part)]) + part.encode()
    return q + b"\x00\x00\x01\x00\x01"


def answer(r):
    return "answer=%s" % socket.inet_ntoa(r[-4:])


def dns(server, port, name):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.sendto(query(name), (server, int(port)))
    r, _ = s.recvfrom(2048)
    print(answer(r), flush=True)


def twoport(server, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    got = []
    for d in (b"one", b"two"):
        s.sendto(d, (server, int(port)))
        got.append(s.recvfrom(2048)[0].decode())
    print("got=" + ",".join(got), flush=True)


def hold(host, port):
    s = socket.create_connection((host, int(port)), timeout=20)
    f = s.makefile("rwb")
    f.write(b"hello\n")
    f.flush()
    assert f.readline() == b"hello\n"
    print("connected", flush=True)
    time.sleep(60)


def bigecho(host, port, n):
    n = int(n)
    line = bytes(65 + (i * 7) % 26 for i in range(n)) + b"\n"
    s = socket.create_connection((host, int(port)), timeout=20)
    threading.Thread(target=s.sendall, args=(line,), daemon=True).start()
    data = b""
    while len(data) < len(line):
        b = s.recv(65536)
        if not b:
            break
        data += b
    ok = data == line
    print("echo len=%d %s" % (len(data) - 1, "same" if ok else "differs"), flush=True)


def socks_udp_dns(proxy, port, user, password, server, dport, name):
    c = socket.create_connection((proxy, int(port)), timeout=5)
    c.sendall(b"\x05\x01\x02")
    assert c.recv(2) == b"\x05\x02"
    c.sendall(bytes([1, len(user)]) + user.encode() + bytes([len(password)]) + password.encode())
    assert c.recv(2) == b"\x01\x00"
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    u.settimeout(5)
    c.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", u.getsockname()[1]))
    rep = c.recv(10)
    assert rep[:2] == b"\x05\x00", rep
    relay = (socket.inet_ntoa(rep[4:8]), struct.unpack("!H", rep[8:10])[0])
    hdr = b"\x00\x00\x00\x01" + socket.inet_aton(server) + struct.pack("!H", int(dport))
    u.sendto(hdr + query(name), relay)
    r, _ = u.recvfrom(2048)
    assert r[:4] == b"\x00\x00\x00\x01" and r[4:10] == hdr[4:10], r[:10]
    print(answer(r[10:]), flush=True)


cmd = sys.argv[1]
args = sys.argv[2:]
{"halfclose": halfclose, "idle": idle, "dns": dns, "twoport": twoport, "hold": hold, "bigecho": bigecho,
 "socks-udp-dns": socks_udp_dns}[cmd](*args)
