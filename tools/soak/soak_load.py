#!/usr/bin/env python3
"""The soak's traffic ends: a checking server for the target and a flow agent for the device.

    soak_load.py serve -listen ADDR:PORT
        TCP: each connection starts with a 25-byte header: kind (1 byte), length (8 bytes,
        big-endian), seed (16 bytes).
          'D' the server sends exactly `length` bytes of the seed's byte stream, then ends it;
          'U' the client sends `length` bytes of the stream and ends it; the server checks every
              byte and answers one JSON line {"bytes": n, "intact": bool, "sha256": hex};
          'E' request/response: each request is 2 bytes of length and that many bytes, echoed.
        UDP on the same port: every datagram is echoed. Once a second a JSON line with the bytes
        that arrived here in 100 ms bins ({"ev": "rate", ...}).

    soak_load.py agent -target ADDR:PORT [-socks ADDR:PORT] -seed N [-scale F] [-vias tun,socks]
        Runs the traffic mix until SIGTERM: long transfers both ways, many short connections,
        UDP request/response and UDP streams, each through the capture (plain sockets to the
        target, routed into the TUN) and through the SOCKS5 proxy. One JSON line per finished
        flow ({"ev": "flow", ...}) and one per second with the bytes that arrived at the agent in
        100 ms bins ({"ev": "rate", ...}).

Bytes are counted where they arrive, never where they are sent: a sender's socket takes bytes
into its buffers long before they cross the links (and none while those are full), so only the
receivers' counts (the agent's and the server's together) show what the relay delivered.

The byte stream of a seed is SHAKE-256 of the seed and the 64 KiB block number, so both ends
check every byte at any offset; UDP payloads are derived from the flow ID and sequence number the
same way. Nothing here reads a shell.
"""
import hashlib
import json
import os
import random
import selectors
import signal
import socket
import struct
import sys
import threading
import time

BLOCK = 65536
HEADER = struct.Struct("!cQ16s")
UDP_HEADER = struct.Struct("!QIH")  # flow ID, sequence, payload length
STALL_S = 60.0


def block(seed, k):
    return hashlib.shake_256(seed + k.to_bytes(8, "big")).digest(BLOCK)


class Stream:
    """The seed's byte stream read forwards: `take(n)` gives the next n bytes."""

    def __init__(self, seed):
        self.seed = seed
        self.offset = 0
        self.k = -1
        self.cur = b""

    def take(self, n):
        out = bytearray()
        while n > 0:
            k, off = divmod(self.offset, BLOCK)
            if k != self.k:
                self.k, self.cur = k, block(self.seed, k)
            part = self.cur[off:off + n]
            out += part
            self.offset += len(part)
            n -= len(part)
        return bytes(out)


class Checker:
    """Checks received bytes against the stream; keeps a SHA-256 of what came."""

    def __init__(self, seed):
        self.stream = Stream(seed)
        self.sha = hashlib.sha256()
        self.bytes = 0
        self.intact = True

    def add(self, data):
        self.sha.update(data)
        if self.intact and self.stream.take(len(data)) != data:
            self.intact = False
        elif not self.intact:
            self.stream.offset += len(data)
        self.bytes += len(data)


def parse_addr(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise SystemExit(f"soak_load: bad address {text!r}")
    return host.strip("[]"), int(port)


def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        part = s.recv(n - len(buf))
        if not part:
            raise EOFError(f"end of stream after {len(buf)} of {n} bytes")
        buf += part
    return bytes(buf)


# --- server ---------------------------------------------------------------------------------

def serve_conn(c, rates):
    try:
        c.settimeout(300)
        kind, length, seed = HEADER.unpack(recv_exact(c, HEADER.size))
        if kind == b"D":
            st = Stream(seed)
            left = length
            while left:
                n = min(left, BLOCK)
                c.sendall(st.take(n))
                left -= n
            c.shutdown(socket.SHUT_WR)
            while c.recv(4096):
                pass
        elif kind == b"U":
            ch = Checker(seed)
            while True:
                data = c.recv(BLOCK)
                if not data:
                    break
                rates.add(len(data))
                ch.add(data)
            c.sendall((json.dumps({"bytes": ch.bytes, "intact": ch.intact and ch.bytes == length,
                                   "sha256": ch.sha.hexdigest()}) + "\n").encode())
            c.shutdown(socket.SHUT_WR)
        elif kind == b"E":
            for _ in range(length):
                (n,) = struct.unpack("!H", recv_exact(c, 2))
                req = recv_exact(c, n)
                rates.add(n)
                c.sendall(struct.pack("!H", n) + req)
    except (OSError, EOFError, struct.error):
        pass
    finally:
        c.close()


def serve(listen, rates=None):
    """Serves until the process ends. With `rates` the bytes that arrive are added to it and
    nothing is printed but the ready line; without, they are printed once a second."""
    report = rates is None
    rates = rates if rates is not None else Rates()
    host, port = parse_addr(listen)
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    ls = socket.socket(fam, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((host, port))
    ls.listen(256)
    us = socket.socket(fam, socket.SOCK_DGRAM)
    us.bind((host, port))

    def echo():
        while True:
            try:
                data, peer = us.recvfrom(65535)
                rates.add(len(data))
                us.sendto(data, peer)
            except OSError:
                pass
    threading.Thread(target=echo, daemon=True).start()
    if report:
        def flush():
            while True:
                time.sleep(1.0)
                rates.flush()
        threading.Thread(target=flush, daemon=True).start()
    print(json.dumps({"ready": True}), flush=True)
    while True:
        try:
            c, _ = ls.accept()
        except OSError:
            continue
        threading.Thread(target=serve_conn, args=(c, rates), daemon=True).start()


# --- agent ----------------------------------------------------------------------------------

class Rates:
    """Bytes that arrived, in 100 ms bins."""

    def __init__(self):
        self.lock = threading.Lock()
        self.bins = {}

    def add(self, n):
        b = int(time.time() * 10)
        with self.lock:
            self.bins[b] = self.bins.get(b, 0) + n

    def take_before(self, b_end):
        with self.lock:
            done = sorted(k for k in self.bins if k < b_end)
            return [(k, self.bins.pop(k)) for k in done]

    def flush(self):
        """Prints the finished bins as one rate line."""
        done = self.take_before(int(time.time() * 10))
        if done:
            Out.line({"ev": "rate", "bins": [[k / 10, v] for k, v in done]})


class Out:
    lock = threading.Lock()

    @classmethod
    def line(cls, obj):
        with cls.lock:
            sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
            sys.stdout.flush()


class FlowFailed(Exception):
    def __init__(self, cause, corrupt=False):
        super().__init__(cause)
        self.corrupt = corrupt


def socks_handshake(s, cmd, host, port):
    """SOCKS5 without authentication; returns the bound address of the reply."""
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise FlowFailed("socks5: no acceptable method")
    ip = socket.inet_pton(socket.AF_INET, host)
    s.sendall(b"\x05" + bytes([cmd]) + b"\x00\x01" + ip + struct.pack("!H", port))
    ver, rep, _, atyp = recv_exact(s, 4)
    if ver != 5 or rep != 0:
        raise FlowFailed(f"socks5: reply code {rep}")
    if atyp == 1:
        addr = socket.inet_ntop(socket.AF_INET, recv_exact(s, 4))
    elif atyp == 4:
        addr = socket.inet_ntop(socket.AF_INET6, recv_exact(s, 16))
    else:
        raise FlowFailed(f"socks5: address type {atyp} in reply")
    (bport,) = struct.unpack("!H", recv_exact(s, 2))
    return addr, bport


class Agent:
    def __init__(self, args):
        self.target = parse_addr(args.target)
        self.socks = parse_addr(args.socks) if args.socks else None
        self.rng = random.Random(args.seed)
        self.scale = args.scale
        self.vias = [v for v in args.vias.split(",") if v]
        self.stop = threading.Event()
        self.rates = Rates()
        self.flow_ids = iter(range(1, 1 << 62))
        self.ids_lock = threading.Lock()

    def next_id(self):
        with self.ids_lock:
            return next(self.flow_ids)

    def connect(self, via):
        if via == "socks":
            s = socket.create_connection(self.socks, timeout=STALL_S)
            socks_handshake(s, 1, *self.target)
            return s
        return socket.create_connection(self.target, timeout=STALL_S)

    # One flow of each kind; each raises FlowFailed (or OSError/EOFError) on failure and
    # returns a dict of what it moved.

    def tcp_down(self, via, length, seed):
        s = self.connect(via)
        try:
            s.sendall(HEADER.pack(b"D", length, seed))
            ch = Checker(seed)
            while True:
                data = s.recv(BLOCK)
                if not data:
                    break
                self.rates.add(len(data))
                ch.add(data)
                if not ch.intact:
                    raise FlowFailed(f"corrupted at or after byte {ch.bytes - len(data)}", corrupt=True)
            if ch.bytes != length:
                raise FlowFailed(f"clean end of stream after {ch.bytes} of {length} bytes (truncated)")
            return {"bytes": ch.bytes}
        finally:
            s.close()

    def tcp_up(self, via, length, seed):
        s = self.connect(via)
        try:
            s.sendall(HEADER.pack(b"U", length, seed))
            st = Stream(seed)
            sha = hashlib.sha256()
            left = length
            while left:
                chunk = st.take(min(left, BLOCK))
                sha.update(chunk)
                s.sendall(chunk)
                left -= len(chunk)
            s.shutdown(socket.SHUT_WR)
            answer = b""
            while not answer.endswith(b"\n"):
                part = s.recv(4096)
                if not part:
                    break
                answer += part
            if not answer:
                raise FlowFailed("no answer from the receiver after the upload")
            if not answer.endswith(b"\n"):
                raise FlowFailed(f"the receiver's answer cut off after {len(answer)} bytes")
            try:
                got = json.loads(answer)
            except ValueError:
                raise FlowFailed("receiver's answer is no JSON", corrupt=True)
            if got.get("sha256") != sha.hexdigest() or not got.get("intact"):
                raise FlowFailed(f"receiver got {got.get('bytes')} of {length} bytes, intact "
                                 f"{got.get('intact')}", corrupt=got.get("bytes") == length)
            return {"bytes": length}
        finally:
            s.close()

    def tcp_echo(self, via, count, seed):
        s = self.connect(via)
        try:
            s.sendall(HEADER.pack(b"E", count, seed))
            st = Stream(seed)
            moved = 0
            for _ in range(count):
                n = self.rng.randint(1, 1400)
                req = st.take(n)
                s.sendall(struct.pack("!H", n) + req)
                back = recv_exact(s, 2 + n)
                if back[2:] != req or struct.unpack("!H", back[:2])[0] != n:
                    raise FlowFailed("echo answer differs from the request", corrupt=True)
                moved += 2 * n
                self.rates.add(n)
            return {"bytes": moved}
        finally:
            s.close()

    def udp_socket(self, via):
        """A UDP socket and the functions that send to and receive from the target through it."""
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ctl = None
        if via == "socks":
            ctl = socket.create_connection(self.socks, timeout=STALL_S)
            relay = socks_handshake(ctl, 3, "0.0.0.0", 0)
            if relay[0] in ("0.0.0.0", "::"):
                relay = (self.socks[0], relay[1])
            prefix = b"\x00\x00\x00\x01" + socket.inet_pton(socket.AF_INET, self.target[0]) + \
                struct.pack("!H", self.target[1])

            def send(p):
                u.sendto(prefix + p, relay)

            def recv():
                data, peer = u.recvfrom(65535)
                if len(data) < 10 or data[3] != 1:
                    raise FlowFailed("socks5: malformed UDP reply header", corrupt=True)
                return data[10:]
        else:
            u.connect(self.target)

            def send(p):
                u.send(p)

            def recv():
                return u.recv(65535)
        return u, ctl, send, recv

    def udp_flow(self, via, count, interval, size, rr):
        """UDP datagrams with sequence numbers; echoes are checked. `rr`: wait for each answer."""
        fid = self.next_id() ^ (self.rng.getrandbits(32) << 24)
        u, ctl, send, recv = self.udp_socket(via)
        seen = set()
        corrupt = []
        lock = threading.Lock()

        def payload(seq):
            return hashlib.shake_256(struct.pack("!QI", fid, seq)).digest(size)

        def check(data):
            if len(data) < UDP_HEADER.size:
                corrupt.append("short datagram")
                return None
            f, seq, n = UDP_HEADER.unpack_from(data)
            if f != fid or n != len(data) - UDP_HEADER.size or data[UDP_HEADER.size:] != payload(seq):
                corrupt.append(f"datagram {seq} differs")
                return None
            self.rates.add(len(data))
            return seq
        try:
            if rr:
                u.settimeout(1.0)
                for seq in range(count):
                    if self.stop.is_set() or corrupt:
                        break
                    send(UDP_HEADER.pack(fid, seq, size) + payload(seq))
                    deadline = time.monotonic() + 1.0
                    while time.monotonic() < deadline:
                        try:
                            got = check(recv())
                        except socket.timeout:
                            break
                        if got is not None:
                            seen.add(got)
                        if got == seq or corrupt:
                            break
                    time.sleep(interval)
            else:
                u.settimeout(0.5)
                done = threading.Event()

                def reader():
                    while not done.is_set():
                        try:
                            got = check(recv())
                        except (socket.timeout, FlowFailed):
                            continue
                        except OSError:
                            return
                        if got is not None:
                            with lock:
                                seen.add(got)
                t = threading.Thread(target=reader, daemon=True)
                t.start()
                t0 = time.monotonic()
                for seq in range(count):
                    if self.stop.is_set():
                        break
                    send(UDP_HEADER.pack(fid, seq, size) + payload(seq))
                    time.sleep(max(0.0, t0 + (seq + 1) * interval - time.monotonic()))
                time.sleep(1.5)
                done.set()
                t.join(timeout=2)
        finally:
            u.close()
            if ctl:
                ctl.close()
        if corrupt:
            raise FlowFailed("; ".join(corrupt[:3]), corrupt=True)
        out = {"sent": count, "echoed": len(seen)}
        if not seen:
            raise FlowFailed(f"none of {count} datagrams echoed")
        return out

    def lane(self, kind, via):
        rng = random.Random(self.rng.getrandbits(64))
        while not self.stop.is_set():
            seed = rng.getrandbits(128).to_bytes(16, "big")
            start = time.time()
            rec = {"ev": "flow", "kind": kind, "via": via, "start": round(start, 3)}
            try:
                if kind == "bulk_down":
                    r = self.tcp_down(via, int(rng.randint(16, 48) * 2**20 * self.scale), seed)
                elif kind == "bulk_up":
                    r = self.tcp_up(via, int(rng.randint(8, 24) * 2**20 * self.scale), seed)
                elif kind == "short":
                    if rng.random() < 0.5:
                        r = self.tcp_down(via, rng.randint(1, 64 * 1024), seed)
                    else:
                        r = self.tcp_echo(via, rng.randint(1, 5), seed)
                elif kind == "udp_rr":
                    r = self.udp_flow(via, 50, 0.1, rng.randint(16, 1200), rr=True)
                else:
                    r = self.udp_flow(via, int(600 * max(self.scale, 0.1)), 0.02, 1000, rr=False)
                rec.update(ok=True, **r)
            except FlowFailed as e:
                rec.update(ok=False, error=str(e), corrupt=e.corrupt)
            except socket.timeout:
                rec.update(ok=False, error=f"stalled: nothing moved for {STALL_S:.0f} s")
            except (OSError, EOFError) as e:
                rec.update(ok=False, error=f"{type(e).__name__}: {e}")
            rec["end"] = round(time.time(), 3)
            if self.stop.is_set() and not rec.get("ok") and not rec.get("corrupt"):
                rec["stopped"] = True
            Out.line(rec)
            pause = 0.05 if kind == "short" else 0.5
            if not rec.get("ok"):
                pause = 1.0
            self.stop.wait(pause)

    def run(self):
        lanes = []
        for via in self.vias:
            if via == "socks" and not self.socks:
                continue
            for kind in ("bulk_down", "bulk_up", "short", "short", "udp_rr", "udp_stream"):
                lanes.append(threading.Thread(target=self.lane, args=(kind, via), daemon=True))
        for t in lanes:
            t.start()
        print(json.dumps({"ev": "ready", "lanes": len(lanes)}), flush=True)
        while not self.stop.wait(1.0):
            self.flush_rates()
        for t in lanes:
            t.join(timeout=STALL_S + 5)
        self.flush_rates()

    def flush_rates(self):
        self.rates.flush()


def main():
    import argparse
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("-listen", required=True)
    a = sub.add_parser("agent")
    a.add_argument("-target", required=True)
    a.add_argument("-socks")
    a.add_argument("-seed", type=int, default=1)
    a.add_argument("-scale", type=float, default=1.0, help="transfer sizes and stream lengths")
    a.add_argument("-vias", default="tun,socks")
    args = ap.parse_args()
    if args.cmd == "serve":
        serve(args.listen)
        return 0
    agent = Agent(args)
    signal.signal(signal.SIGTERM, lambda *_: agent.stop.set())
    signal.signal(signal.SIGINT, lambda *_: agent.stop.set())
    agent.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
