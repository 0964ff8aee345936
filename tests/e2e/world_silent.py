# A server that stalls after the ClientHello, a censor's usual move: it accepts, reads all
# the client sends and never answers. On stdout: "listening" once bound, then "hello N" for
# every connection whose first bytes (N of them) open a TLS handshake record.
import socket
import sys
import threading


def hold(conn):
    first = True
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            if first and data[0] == 0x16:
                print("hello %d" % len(data), flush=True)
            first = False


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(64)
    print("listening", flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=hold, args=(conn,), daemon=True).start()


main()
