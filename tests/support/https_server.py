#!/usr/bin/python3
"""The local HTTPS server of the HTTP tests, run on the Linux side, for the Windows tests under
Wine and for the Linux ones alike.

    https_server.py start FOLDER   makes two test CAs and their certificates in FOLDER, starts
                                   the server in the background and returns once it listens
                                   (bounded); FOLDER/ports holds one line "NAME PORT" a port
                                   ("trusted", "other", "silent", "expired", "wrong-name",
                                   "tunnel", "tunnel-login", "inspect", "logon", "logon-insist",
                                   "logon-closing")
    https_server.py stop FOLDER    stops it
    https_server.py silent-dns FOLDER
                                   a DNS server on 127.0.0.1 port 53 (UDP) that reads every
                                   query and answers none, for a network namespace of its own
                                   (support/private_resolver.sh); FOLDER/dns-ready once it
                                   listens, FOLDER/dns-queries how many queries it read

The "trusted" port is served under FOLDER/ca.pem, the "other" port under FOLDER/other-ca.pem
(a CA the Windows tests add to the system store too, so that only a client that checks the root
itself tells them apart). The "silent" port is a TCP listener that never accepts: a TLS handshake
towards it never ends. The "expired" and "wrong-name" ports are served under ca.pem with a
certificate past its end and one for another name. The "other", "expired" and "wrong-name"
ports log every byte a client sends once its handshake ended, and answer a request with 200
"other". "tunnel" is an HTTP proxy that opens CONNECT tunnels to this machine's ports;
"tunnel-login" asks for a Basic login on every CONNECT; "inspect" is an inspecting proxy: it
answers CONNECT itself and speaks TLS to the client with a localhost certificate under
other-ca.pem, logging every byte it decrypts. "logon", "logon-insist" and "logon-closing" are
tunnelling proxies that ask for an NTLM logon and take the tokens of the tests' stand-in for the
system's logon (LOGON_FIRST, then LOGON_ANSWER and the challenge, both base64 after "NTLM "):
"logon" answers a CONNECT without a login with a 407 offering Negotiate, NTLM and Basic and
closes the connection, a first token with a challenge of its own on the same connection, and the
answer to that challenge with the tunnel; "logon-insist" answers every CONNECT with a 407 (a
challenge once a token came) and keeps the connection; "logon-closing" answers as "logon" but
closes the connection after every 407. The server ends by itself after LIFETIME seconds whatever
happens.

Routes of the trusted port:
    ANY  /echo             200, the request as JSON: method, path as sent, headers in order, body
    GET  /bytes/N          200 with N bytes, announced; /stream/N the same, close-delimited
    GET  /announce/N       200 announcing N bytes, then 64 KiB of them and a hang
    GET  /stall            200 announcing 100 bytes, then 10 of them and nothing more
    GET  /trickle          200 announcing 1000 bytes, one every 100 ms
    GET  /silent           reads the request and answers nothing until the client closes
    GET  /held             how many /silent requests arrived so far
    GET  /closed           how many /silent connections the client closed so far
    GET  /redirect?to=URL  302 to URL, sent as its UTF-8 bytes (code=NNN for another status)
    GET  /header?value=V   200 with the header X-Value: V, sent as its UTF-8 bytes
    GET  /pac?proxy=P      a proxy configuration script answering "PROXY P" for every address;
                           /pac-trickle?proxy=P the same, one byte every 250 ms; /pac-silent
                           reads the request and answers nothing until the client closes;
                           /scripts how many requests these three received
    GET  /endless          200, then bytes as fast as the client takes them, never ending
    GET  /seen             how many requests the other port received
    GET  /raw/NAME         the reply RAW[NAME] as its bytes, then the connection closed
    GET  /followed         200; /follows how many requests it received
    ANY  /challenge?status=401|407
                           that status, asking for a login (Negotiate, NTLM, Basic);
                           /challenged and /answered how many requests it received, and how
                           many of them carried a login (Authorization, Proxy-Authorization)
    GET  /hostile/NAME     the row NAME of support/hostile_replies.json, as it says
    GET  /received/PORT    how many bytes the port PORT ("other", "expired", "wrong-name",
                           "inspect") received after its handshakes, and /handshakes/PORT how
                           many handshakes it ended
    GET  /tunnels/PORT     how many CONNECT requests the proxy PORT ("tunnel", "tunnel-login",
                           "inspect", "logon", "logon-insist", "logon-closing") received, and
                           /logins/PORT how many of them carried a login; /connections/PORT
                           how many connections a "logon" proxy PORT was given

A row of hostile_replies.json may also name "trailers_to": N after its bytes (a chunked head and
body up to the last chunk's line), trailer lines that make the head and them N bytes in all,
then the empty line.
"""
import base64
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LIFETIME = 900
STATE = {"held": 0, "closed": 0, "seen": 0, "follows": 0, "challenged": 0, "answered": 0, "scripts": 0}
LOGGED = ("other", "expired", "wrong-name", "inspect")
PROXIES = ("tunnel", "tunnel-login", "inspect", "logon", "logon-insist", "logon-closing")
LOGONS = ("logon", "logon-insist", "logon-closing")
# The tokens of the tests' stand-in for the system's logon (tests/base/proxy_login_windows_test.cpp).
LOGON_FIRST = b"first NTLM"
LOGON_ANSWER = b"NTLM answer to "
RECEIVED = {name: 0 for name in LOGGED}
HANDSHAKES = {name: 0 for name in LOGGED}
TUNNELS = {name: 0 for name in PROXIES}
LOGINS = {name: 0 for name in PROXIES}
CONNECTIONS = {name: 0 for name in LOGONS}
CHALLENGES = [0]
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_replies.json"), encoding="utf-8") as _table:
    HOSTILE = {row["name"]: row["send"] for row in json.load(_table)["rows"]}

# Hostile and cut replies, each sent as these bytes on a connection then closed.
_OK = b"HTTP/1.1 200 OK\r\n"
_JSON_CHUNKED = _OK + b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
RAW = {
    "value-cr": _OK + b"X-Value: a\rb\r\nContent-Length: 2\r\n\r\n{}",
    "value-lf": _OK + b"X-Value: a\nb\r\nContent-Length: 2\r\n\r\n{}",
    "value-nul": _OK + b"X-Value: a\0b\r\nContent-Length: 2\r\n\r\n{}",
    "location-nul": b"HTTP/1.1 302 Found\r\nLocation: /followed\0evil\r\nContent-Length: 0\r\n\r\n",
    "name-cr": _OK + b"X\rName: v\r\nContent-Length: 2\r\n\r\n{}",
    "name-nul": _OK + b"X\0Name: v\r\nContent-Length: 2\r\n\r\n{}",
    "no-colon": _OK + b"Broken\r\nContent-Length: 2\r\n\r\n{}",
    "chunked-cut": _JSON_CHUNKED + b"2\r\n{}\r\n",
    "chunked-cut-inside": _JSON_CHUNKED + b"10\r\n{\"a\":",
    "chunked-whole": _JSON_CHUNKED + b"2\r\n{}\r\n0\r\n\r\n",
    "length-cut": _OK + b"Content-Length: 10\r\n\r\n{}",
}
LOCK = threading.Lock()


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60, cwd=folder)

    def leaf(ca, name, host, days):
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={host}", "-keyout", f"{name}.key",
            "-out", f"{name}.csr")
        with open(os.path.join(folder, f"{name}.ext"), "w") as ext:
            ext.write(f"subjectAltName=DNS:{host}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-days", str(days), "-extfile", f"{name}.ext", "-out", f"{name}.pem")

    for name in ("ca", "other-ca"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=Kadrel test {name}",
            "-keyout", f"{name}.key", "-out", f"{name}.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        leaf(name, f"{name}-leaf", "localhost", 2)
    # Under the trusted CA: one whose time is over (it ends before it begins), one for another name.
    leaf("ca", "expired-leaf", "localhost", -1)
    leaf("ca", "wrong-name-leaf", "elsewhere.invalid", 2)


def wire_text(text):
    """A header value whose bytes on the wire are the UTF-8 of `text` (http.server writes
    header values as Latin-1)."""
    return text.encode("utf-8").decode("latin-1")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        # The body is always read, so that a connection kept alive stays in step.
        length = int(self.headers.get("Content-Length", "0"))
        self.request_body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = url.path.strip("/").split("/")
        try:
            self.route(parts, query)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def route(self, parts, query):
        head = parts[0]
        if head == "echo":
            echo = {"method": self.command, "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()], "body": self.request_body}
            self.reply(200, json.dumps(echo).encode(), [("Content-Type", "application/json")])
        elif head == "bytes":
            self.reply(200, b"x" * int(parts[1]))
        elif head == "stream":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            left = int(parts[1])
            while left > 0:
                piece = min(left, 65536)
                self.wfile.write(b"x" * piece)
                left -= piece
            self.close_connection = True
        elif head == "announce":
            self.send_response(200)
            self.send_header("Content-Length", parts[1])
            self.end_headers()
            self.wfile.write(b"x" * 65536)
            self.wfile.flush()
            self.hold()
        elif head == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            self.hold()
        elif head == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            for _ in range(1000):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(0.1)
        elif head == "silent":
            with LOCK:
                STATE["held"] += 1
            self.hold()
            with LOCK:
                STATE["closed"] += 1
        elif head == "raw":
            self.wfile.write(RAW[parts[1]])
            self.wfile.flush()
            self.close_connection = True
        elif head == "followed":
            with LOCK:
                STATE["follows"] += 1
            self.reply(200, b"{}")
        elif head == "challenge":
            login = "Authorization" in self.headers or "Proxy-Authorization" in self.headers
            with LOCK:
                STATE["challenged"] += 1
                STATE["answered"] += 1 if login else 0
            status = int(query.get("status", "401"))
            asked = "WWW-Authenticate" if status == 401 else "Proxy-Authenticate"
            self.reply(status, b"{}", [(asked, "Negotiate"), (asked, "NTLM"), (asked, 'Basic realm="kadrel"')])
        elif head == "hostile":
            self.hostile(HOSTILE[parts[1]])
        elif head in ("received", "handshakes", "tunnels", "logins", "connections"):
            table = {"received": RECEIVED, "handshakes": HANDSHAKES, "tunnels": TUNNELS, "logins": LOGINS,
                     "connections": CONNECTIONS}[head]
            with LOCK:
                value = table[parts[1]]
            self.reply(200, str(value).encode())
        elif head in ("held", "closed", "seen", "follows", "challenged", "answered", "scripts"):
            with LOCK:
                value = STATE[head]
            self.reply(200, str(value).encode())
        elif head == "redirect":
            self.reply(int(query.get("code", "302")), b"", [("Location", wire_text(query["to"]))])
        elif head == "header":
            self.reply(200, b"", [("X-Value", wire_text(query["value"]))])
        elif head in ("pac", "pac-trickle", "pac-silent"):
            with LOCK:
                STATE["scripts"] += 1
            self.script(head, query)
        elif head == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"x" * 65536
            ends = time.monotonic() + 120
            while time.monotonic() < ends:
                self.wfile.write(block)
            self.close_connection = True
        else:
            self.reply(404, b"")

    def script(self, kind, query):
        if kind == "pac-silent":
            self.hold()
            return
        script = ('function FindProxyForURL(url, host) { return "PROXY %s"; }\n' % query["proxy"]).encode()
        if kind == "pac":
            self.reply(200, script, [("Content-Type", "application/x-ns-proxy-autoconfig")])
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
        self.send_header("Content-Length", str(len(script)))
        self.end_headers()
        for byte in script:
            self.wfile.write(bytes([byte]))
            self.wfile.flush()
            time.sleep(0.25)

    def hostile(self, row):
        self.close_connection = True
        self.wfile.write(row["bytes"].encode("latin-1"))
        if "trailers_to" in row:
            self.wfile.write(trailers_to(row["bytes"].encode("latin-1"), row["trailers_to"]))
        if "filler" in row:
            line = row["filler"].encode("latin-1")
            block = line * (65536 // len(line) + 1)
            for _ in range(64 * 1024 * 1024 // len(block)):
                self.wfile.write(block)
        then = row.get("then", "close")
        if then == "close_notify":
            # TLS's close_notify, then the TCP connection left open until the client closes it.
            try:
                self.connection.unwrap()
            except (OSError, ssl.SSLError, ValueError):
                pass
            self.hold()
        elif then == "hold":
            self.hold()

    def hold(self):
        # Until the client closes the connection (or the server's lifetime ends).
        self.close_connection = True
        self.connection.settimeout(1)
        ends = time.monotonic() + 120
        while time.monotonic() < ends:
            try:
                if not self.connection.recv(1024):
                    return
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                return

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def trailers_to(sent, total):
    """Trailer lines (of at most 1000 bytes) that make the head of `sent` and them `total` bytes,
    then the empty line that ends them."""
    left = total - (sent.index(b"\r\n\r\n") + 4)
    lines = []
    while left > 0:
        size = min(left, 1000)
        if 0 < left - size < 7:
            size -= 7
        lines.append(b"X-T: " + b"a" * (size - 7) + b"\r\n")
        left -= size
    return b"".join(lines) + b"\r\n"


def log_connection(name, tls):
    """Counts every byte a client sends on `tls` once its handshake ended; answers a request."""
    with LOCK:
        HANDSHAKES[name] += 1
    data = b""
    tls.settimeout(1)
    ends = time.monotonic() + 120
    try:
        while time.monotonic() < ends:
            try:
                piece = tls.recv(65536)
            except socket.timeout:
                continue
            if not piece:
                break
            with LOCK:
                RECEIVED[name] += len(piece)
            data += piece
            if b"\r\n\r\n" in data:
                if name == "other":
                    with LOCK:
                        STATE["seen"] += 1
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nother")
                break
    except (OSError, ssl.SSLError):
        pass
    finally:
        tls.close()


def read_head(conn):
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 65536:
        piece = conn.recv(4096)
        if not piece:
            return None
        head += piece
    return head


def logging_tls(name, context, conn):
    try:
        conn.settimeout(30)
        tls = context.wrap_socket(conn, server_side=True)
    except (OSError, ssl.SSLError):
        conn.close()
        return
    log_connection(name, tls)


def inspecting(context, conn):
    """Answers CONNECT itself, then speaks TLS to the client as the server would."""
    try:
        conn.settimeout(30)
        if read_head(conn) is None:
            conn.close()
            return
        with LOCK:
            TUNNELS["inspect"] += 1
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        tls = context.wrap_socket(conn, server_side=True)
    except (OSError, ssl.SSLError):
        conn.close()
        return
    log_connection("inspect", tls)


def pump(source, sink):
    try:
        while True:
            piece = source.recv(65536)
            if not piece:
                break
            sink.sendall(piece)
    except OSError:
        pass
    finally:
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def tunneling(name, conn):
    """An HTTP proxy's CONNECT to a port of this machine; "tunnel-login" asks for a Basic login."""
    try:
        conn.settimeout(30)
        head = read_head(conn)
        if head is None:
            return
        lines = head.split(b"\r\n")
        request = lines[0].split(b" ")
        with LOCK:
            TUNNELS[name] += 1
            if any(line.lower().startswith(b"proxy-authorization:") for line in lines[1:]):
                LOGINS[name] += 1
        if name == "tunnel-login":
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"kadrel\"\r\n"
                         b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            return
        relay(conn, request)
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def relay(conn, request):
    """Opens the tunnel that the CONNECT `request` (its line's words) asks for, to a port of this
    machine, and carries its bytes until either end closes."""
    host, _, port = request[1].rpartition(b":") if len(request) == 3 and request[0] == b"CONNECT" else (b"", b"", b"")
    if host not in (b"localhost", b"127.0.0.1"):
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return
    upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    conn.settimeout(None)
    upstream.settimeout(None)
    back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
    back.start()
    pump(conn, upstream)
    back.join(130)
    upstream.close()


def logon_tunneling(name, conn):
    """A proxy that asks for an NTLM logon before it opens a tunnel (the module's docstring)."""
    asked = (b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
             b"Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"kadrel\"\r\nContent-Length: 0\r\n")
    try:
        conn.settimeout(30)
        with LOCK:
            CONNECTIONS[name] += 1
        challenge = None
        while True:
            head = read_head(conn)
            if head is None:
                return
            lines = head.split(b"\r\n")
            given = [line.split(b":", 1)[1].strip() for line in lines[1:]
                     if line.lower().startswith(b"proxy-authorization:")]
            with LOCK:
                TUNNELS[name] += 1
                LOGINS[name] += 1 if given else 0
            token = None
            if given and given[0].startswith(b"NTLM "):
                try:
                    token = base64.b64decode(given[0][5:], validate=True)
                except ValueError:
                    token = None
            if name == "logon-insist" and token is None:
                conn.sendall(asked + b"\r\n")
                continue
            if name != "logon-insist":
                if challenge is not None and token == LOGON_ANSWER + challenge:
                    relay(conn, lines[0].split(b" "))
                    return
                if token != LOGON_FIRST:
                    # No login, or one refused: asked for, and the connection closed.
                    conn.sendall(asked + b"Connection: close\r\n\r\n")
                    return
            with LOCK:
                CHALLENGES[0] += 1
                challenge = b"challenge %d" % CHALLENGES[0]
            closes = name == "logon-closing"
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                         base64.b64encode(challenge) + b"\r\nContent-Length: 0\r\n" +
                         (b"Connection: close\r\n\r\n" if closes else b"\r\n"))
            if closes:
                return
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def listen(accepted):
    """A listener on 127.0.0.1 whose every connection goes to `accepted` on a thread of its own."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def accept_all():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=accepted, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_all, daemon=True).start()
    return listener.getsockname()[1]


def serve(folder):
    def context_of(leaf):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, f"{leaf}.pem"), os.path.join(folder, f"{leaf}.key"))
        return context

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context_of("ca-leaf").wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    ports = {
        "trusted": server.server_address[1],
        "other": listen(lambda conn: logging_tls("other", context_of("other-ca-leaf"), conn)),
        "silent": silent.getsockname()[1],
        "expired": listen(lambda conn: logging_tls("expired", context_of("expired-leaf"), conn)),
        "wrong-name": listen(lambda conn: logging_tls("wrong-name", context_of("wrong-name-leaf"), conn)),
        "tunnel": listen(lambda conn: tunneling("tunnel", conn)),
        "tunnel-login": listen(lambda conn: tunneling("tunnel-login", conn)),
        "inspect": listen(lambda conn: inspecting(context_of("other-ca-leaf"), conn)),
    }
    for name in LOGONS:
        ports[name] = listen(lambda conn, name=name: logon_tunneling(name, conn))
    with open(os.path.join(folder, "ports.tmp"), "w") as out:
        out.write("".join(f"{name} {port}\n" for name, port in ports.items()))
    os.replace(os.path.join(folder, "ports.tmp"), os.path.join(folder, "ports"))
    time.sleep(LIFETIME)


def silent_dns(folder):
    """Reads DNS queries on 127.0.0.1:53 and answers none, counting them, for LIFETIME seconds.
    The loopback interface of a new network namespace is down: it is brought up first."""
    import fcntl
    import struct
    control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    request = struct.pack("16sH14x", b"lo", 0)
    flags = struct.unpack("16sH14x", fcntl.ioctl(control, 0x8913, request))[1]  # SIOCGIFFLAGS
    if not flags & 0x1:  # IFF_UP
        fcntl.ioctl(control, 0x8914, struct.pack("16sH14x", b"lo", flags | 0x1))  # SIOCSIFFLAGS
    control.close()
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 53))
    listener.settimeout(1)
    open(os.path.join(folder, "dns-ready"), "w").close()
    queries = 0
    ends = time.monotonic() + LIFETIME
    while time.monotonic() < ends:
        try:
            listener.recvfrom(4096)
        except socket.timeout:
            continue
        queries += 1
        with open(os.path.join(folder, "dns-queries.tmp"), "w") as out:
            out.write(str(queries))
        os.replace(os.path.join(folder, "dns-queries.tmp"), os.path.join(folder, "dns-queries"))
    return 0


def start(folder):
    stop(folder)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    make_certificates(folder)
    log = open(os.path.join(folder, "server.log"), "w")
    child = subprocess.Popen([sys.executable, __file__, "serve", folder], stdin=subprocess.DEVNULL, stdout=log,
                             stderr=log, start_new_session=True)
    with open(os.path.join(folder, "pid"), "w") as out:
        out.write(str(child.pid))
    ends = time.monotonic() + 30
    while not os.path.exists(os.path.join(folder, "ports")):
        if child.poll() is not None or time.monotonic() > ends:
            print("the test server did not start", file=sys.stderr)
            return 1
        time.sleep(0.05)
    return 0


def stop(folder):
    try:
        with open(os.path.join(folder, "pid")) as pid_file:
            pid = int(pid_file.read())
        os.kill(pid, signal.SIGTERM)
    except (OSError, ValueError):
        pass
    return 0


if __name__ == "__main__":
    action, where = sys.argv[1], sys.argv[2]
    if action == "serve":
        serve(where)
    elif action == "silent-dns":
        sys.exit(silent_dns(where))
    else:
        sys.exit(start(where) if action == "start" else stop(where))
