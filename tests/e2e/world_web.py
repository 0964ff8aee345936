# The world's HTTPS sites, one process for every name: the backend (/api/servers,
# /api/register), the probe targets and the tunnel-only site. Only the Python standard
# library; run by tests/e2e/world.sh inside the server namespace.
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

TIMES = os.environ.get("ORSAN_WEB_TIMES")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        with open(self.server.journal, "a", encoding="utf-8") as f:
            f.write("%s %s %s\n" % (self.command, self.headers.get("Host", ""), self.path))
        # The connect-time measure (bench/connect-time) splits the road by these.
        if TIMES:
            with open(TIMES, "a", encoding="utf-8") as f:
                f.write("%.6f %s %s %s %s\n" % (time.time(), self.command, self.headers.get("Host", ""), self.path,
                                                 self.headers.get("User-Agent", "-").replace(" ", "_")))

    def answer(self, status, body=b"", ctype="text/plain"):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204 and self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        host = self.headers.get("Host", "").split(":")[0]
        if self.path == "/api/servers":
            try:
                with open(self.server.list_file, "rb") as f:
                    body = f.read()
            except OSError:
                return self.answer(503)
            return self.answer(200, body, "application/json")
        if self.path == "/generate_204":
            return self.answer(204)
        self.answer(200, ("orsan world: %s\n" % host).encode())

    do_HEAD = do_GET

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path != "/api/register":
            return self.answer(404)
        try:
            json.loads(body)
            ok = True
        except ValueError:
            ok = False
        self.answer(200, json.dumps({"ok": ok}).encode(), "application/json")


class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    tls = None

    # Binds without http.server's look-up of the host name: the server host has no resolver
    # for it, and each try would wait for the machine's own DNS server.
    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    # The handshake runs in the connection's thread: a silent client holds up no other.
    def finish_request(self, request, client_address):
        if self.tls:
            request.settimeout(15)
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)


def main():
    cert, key, list_file, journal = sys.argv[1:5]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    servers = []
    for port, tls in ((443, True), (80, False)):
        s = Server(("::", port), Handler)
        s.list_file, s.journal = list_file, journal
        if tls:
            s.tls = ctx
        servers.append(s)
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("ready", flush=True)
    servers[0].serve_forever()


main()
