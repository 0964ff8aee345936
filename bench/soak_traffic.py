# The soak's traffic, standard library only.
#   soak_traffic.py serve ADDRESS PORT        in the server host: the bulk and idle server
#   soak_traffic.py drive ADDRESS PORT OUT    in the client host: mixed traffic until killed
# The driver writes one line per finished operation to OUT:
#   START END KIND ok|failed BYTES DETAIL
# (times in seconds since the epoch). A download's bytes come from a seeded generator that
# both sides run, an upload is answered with the SHA-256 the server saw: every completed
# transfer is checked whole.
import hashlib
import os
import random
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

CHUNK = 1 << 16
TIMEOUT = 30


def generated(seed, n):
    rnd = random.Random(seed)
    while n > 0:
        k = min(n, CHUNK)
        yield rnd.randbytes(k)
        n -= k


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.request.settimeout(600)
        words = self.rfile.readline().decode().split()
        if not words:
            return
        if words[0] == "DOWN":
            for block in generated(int(words[2]), int(words[1])):
                self.wfile.write(block)
        elif words[0] == "UP":
            left, h = int(words[1]), hashlib.sha256()
            while left > 0:
                block = self.rfile.read(min(left, CHUNK))
                if not block:
                    return
                h.update(block)
                left -= len(block)
            self.wfile.write((h.hexdigest() + "\n").encode())
        elif words[0] == "IDLE":
            for line in self.rfile:
                self.wfile.write(line)
                self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def serve(address, port):
    s = Server((address, port), Handler)
    print("ready", flush=True)
    s.serve_forever()


class Driver:
    def __init__(self, address, port, out):
        self.address, self.port = address, port
        self.out = open(out, "a", buffering=1)
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def record(self, start, kind, ok, nbytes, detail=""):
        with self.lock:
            self.out.write("%.3f %.3f %s %s %d %s\n" % (start, time.time(), kind, "ok" if ok else "failed", nbytes,
                                                       detail.replace(" ", "_").replace("\n", "_")[:120] or "-"))

    def run(self, kind, op, *args):
        start = time.time()
        try:
            ok, nbytes, detail = op(*args)
        except Exception as e:  # noqa: BLE001 - every failure is a record
            ok, nbytes, detail = False, 0, "%s: %s" % (type(e).__name__, e)
        self.record(start, kind, ok, nbytes, detail)
        return ok

    def connect(self):
        return socket.create_connection((self.address, self.port), timeout=TIMEOUT)

    def down(self, n):
        seed = random.getrandbits(32)
        want = hashlib.sha256()
        for block in generated(seed, n):
            want.update(block)
        got, count = hashlib.sha256(), 0
        with self.connect() as s:
            s.sendall(("DOWN %d %d\n" % (n, seed)).encode())
            while count < n:
                block = s.recv(CHUNK)
                if not block:
                    break
                got.update(block)
                count += len(block)
        if count != n:
            return False, count, "short: %d of %d" % (count, n)
        return got.digest() == want.digest(), count, "" if got.digest() == want.digest() else "hash differs"

    def up(self, n):
        seed = random.getrandbits(32)
        want = hashlib.sha256()
        with self.connect() as s:
            s.sendall(("UP %d\n" % n).encode())
            for block in generated(seed, n):
                want.update(block)
                s.sendall(block)
            answer = s.makefile("rb").readline().decode().strip()
        return answer == want.hexdigest(), n, "" if answer == want.hexdigest() else "hash differs: %r" % answer[:64]

    def https(self):
        ctx = ssl.create_default_context()
        with socket.create_connection(("inside.orsan.test", 443), timeout=TIMEOUT) as raw:
            with ctx.wrap_socket(raw, server_hostname="inside.orsan.test") as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: inside.orsan.test\r\nConnection: close\r\n\r\n")
                data = b""
                while True:
                    block = s.recv(CHUNK)
                    if not block:
                        break
                    data += block
        ok = data.endswith(b"orsan world: inside.orsan.test\n")
        return ok, len(data), "" if ok else "answer %r" % data[-60:]

    def dns(self):
        ident = random.getrandbits(16)
        labels = b"".join(bytes([len(p)]) + p.encode() for p in "www.orsan.test".split("."))
        q = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack(">HH", 1, 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(q, ("1.1.1.1", 53))
            data, _ = s.recvfrom(4096)
        ok = data[:2] == struct.pack(">H", ident) and bytes([203, 0, 113, 42]) in data[12:]
        return ok, len(data), "" if ok else "wrong answer"

    def loop(self, kind, pause, op, *args):
        while not self.stop.is_set():
            self.run(kind, op, *args)
            self.stop.wait(pause)

    def bulk(self, mib):
        while not self.stop.is_set():
            self.run("down", self.down, mib << 20)
            self.stop.wait(3)
            self.run("up", self.up, mib << 20)
            self.stop.wait(3)

    # A long-lived connection that says one line a minute; a broken one is recorded and
    # opened again.
    def idle(self, k):
        while not self.stop.is_set():
            start = time.time()
            try:
                s = self.connect()
                s.sendall(b"IDLE\n")
                f = s.makefile("rb")
            except OSError as e:
                self.record(start, "idle-open", False, 0, str(e))
                self.stop.wait(5)
                continue
            self.record(start, "idle-open", True, 0)
            # A break may have come at any time since the last answer.
            last, n = time.time(), 0
            while not self.stop.wait(60):
                n += 1
                line = ("ping %d %d\n" % (k, n)).encode()
                try:
                    s.sendall(line)
                    ok = f.readline() == line
                    self.record(last, "idle", ok, len(line), "" if ok else "no echo")
                except OSError as e:
                    ok = False
                    self.record(last, "idle", False, 0, str(e))
                last = time.time()
                if not ok:
                    break
            s.close()

    def start(self):
        jobs = [("conn", 2, self.down, 4096), ("https", 5, self.https), ("dns", 3, self.dns)]
        threads = [threading.Thread(target=self.loop, args=j, daemon=True) for j in jobs]
        threads.append(threading.Thread(target=self.bulk, args=(int(os.environ.get("SOAK_BULK_MIB", "32")),), daemon=True))
        threads += [threading.Thread(target=self.idle, args=(k,), daemon=True) for k in range(4)]
        for t in threads:
            t.start()
        print("driving", flush=True)
        for t in threads:
            t.join()


def main():
    mode = sys.argv[1]
    if mode == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        Driver(sys.argv[2], int(sys.argv[3]), sys.argv[4]).start()


main()
