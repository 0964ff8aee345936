# Sends one A query for a name to several DNS servers at once, over UDP and over TCP, the
# way Windows' resolver asks every adapter's servers in parallel: ordinary sockets, bound to
# no interface, so the routing table picks the way out. One line per server and transport:
# "SERVER udp answered" or "SERVER udp no answer: REASON".
#   python3 dns_query.py NAME SERVER...
import socket
import struct
import sys
import threading

TIMEOUT = 3


def query(name, ident):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.rstrip(".").split("."))
    return struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack(">HH", 1, 1)


def ask_udp(server, name, out):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(TIMEOUT)
    try:
        s.sendto(query(name, 0x1234), (server, 53))
        data, _ = s.recvfrom(4096)
        out.append("%s udp answered" % server if data[:2] == b"\x12\x34" else "%s udp no answer: wrong id" % server)
    except OSError as e:
        out.append("%s udp no answer: %s" % (server, e))
    finally:
        s.close()


def ask_tcp(server, name, out):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(TIMEOUT)
    try:
        s.connect((server, 53))
        q = query(name, 0x4321)
        s.sendall(struct.pack(">H", len(q)) + q)
        data = s.recv(4096)
        out.append("%s tcp answered" % server if data[2:4] == b"\x43\x21" else "%s tcp no answer: short" % server)
    except OSError as e:
        out.append("%s tcp no answer: %s" % (server, e))
    finally:
        s.close()


def main():
    name, servers = sys.argv[1], sys.argv[2:]
    out = []
    threads = [threading.Thread(target=f, args=(s, name, out)) for s in servers for f in (ask_udp, ask_tcp)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("\n".join(sorted(out)))


main()
