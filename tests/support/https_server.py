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

The trust checks' ports, each logging like "other" and answering 200 "other" unless said:
"forged" sends a localhost leaf and FOLDER/forged-ca.pem, a copy of ca.pem (subject, serial
number, key identifier) on a key of its own that signed the leaf; "forged-in-store" the same leaf
alone (the tests put the copy in the user's store); "forged-root" and "forged-root-in-store" the
same with FOLDER/forged-root.pem, a copy of a root of the ca-certificates package (ISRG Root X1).
Under ca.pem: "rsa-1024" a leaf of a 1024-bit RSA key, "ip-san" a leaf naming 127.0.0.1 by an
iPAddress entry and "dns-ip" by a DNS entry, "missing-intermediate" a leaf under an intermediate
it does not send, "tls1.0", "tls1.1" and "tls1.3" the trusted leaf at that version alone;
"self-signed" a self-signed localhost certificate. Through GnuTLS, in TLS 1.2, with a reply of 24
bytes announced and sent as 12 and 12: "renegotiate" asks for a renegotiation between them,
"renegotiate-other" the same and then shows other-ca.pem's leaf, "empty-records" sends a record
of application data without data before each piece. "tunnel-refused" is a second "tunnel" for
the requests the client must refuse. FOLDER/user-roots.pem and the hashed folder
FOLDER/user-roots hold other-ca.pem and both forgeries.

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
                           "inspect", the trust checks' ports) received after its handshakes,
                           /handshakes/PORT how many handshakes it ended, and /hellos/PORT how
                           many ClientHellos it received (a client that refuses the certificate
                           may end the handshake before the server does)
    GET  /tunnels/PORT     how many CONNECT requests the proxy PORT ("tunnel", "tunnel-login",
                           "inspect", "tunnel-refused", "logon", "logon-insist",
                           "logon-closing") received, and /logins/PORT how many of them carried
                           a login; /connections/PORT how many connections a "logon" proxy PORT
                           was given

A row of hostile_replies.json may also name "trailers_to": N after its bytes (a chunked head and
body up to the last chunk's line), trailer lines that make the head and them N bytes in all,
then the empty line.
"""
import base64
import ctypes
import glob
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LIFETIME = 900
STATE = {"held": 0, "closed": 0, "seen": 0, "follows": 0, "challenged": 0, "answered": 0, "scripts": 0}
LOGGED = ("other", "expired", "wrong-name", "inspect", "forged", "forged-in-store", "forged-root",
          "forged-root-in-store", "tls1.0", "tls1.1", "tls1.3", "rsa-1024", "ip-san", "dns-ip",
          "renegotiate", "renegotiate-other", "empty-records", "self-signed", "missing-intermediate")
PROXIES = ("tunnel", "tunnel-login", "inspect", "tunnel-refused", "logon", "logon-insist", "logon-closing")
LOGONS = ("logon", "logon-insist", "logon-closing")
# The tokens of the tests' stand-in for the system's logon (tests/base/proxy_login_windows_test.cpp).
LOGON_FIRST = b"first NTLM"
LOGON_ANSWER = b"NTLM answer to "
RECEIVED = {name: 0 for name in LOGGED}
HANDSHAKES = {name: 0 for name in LOGGED}
HELLOS = {name: 0 for name in LOGGED}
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

    def leaf(ca, name, host, days, key="rsa:2048", san=None):
        run("req", "-newkey", key, "-nodes", "-subj", f"/CN={host}", "-keyout", f"{name}.key",
            "-out", f"{name}.csr")
        with open(os.path.join(folder, f"{name}.ext"), "w") as ext:
            ext.write(f"subjectAltName={san or 'DNS:' + host}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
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
    # The trust checks' certificates, on P-256 keys (quick to make) unless said: under the
    # trusted CA, a leaf of a 1024-bit RSA key; for 127.0.0.1, one that names it by an iPAddress
    # entry and one by a DNS entry.
    run("ecparam", "-name", "prime256v1", "-out", "p256.pem")
    ec = "ec:p256.pem"
    leaf("ca", "rsa-1024-leaf", "localhost", 2, key="rsa:1024")
    leaf("ca", "ip-leaf", "127.0.0.1", 2, key=ec, san="IP:127.0.0.1")
    leaf("ca", "dns-ip-leaf", "127.0.0.1", 2, key=ec, san="DNS:127.0.0.1")
    # A self-signed localhost certificate, and a leaf under an intermediate of the trusted CA
    # served without it.
    run("req", "-x509", "-newkey", ec, "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout",
        "self-signed-leaf.key", "-out", "self-signed-leaf.pem", "-addext", "subjectAltName=DNS:localhost")
    run("req", "-newkey", ec, "-nodes", "-subj", "/CN=Kadrel test intermediate", "-keyout",
        "intermediate.key", "-out", "intermediate.csr")
    with open(os.path.join(folder, "intermediate.ext"), "w") as ext:
        ext.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    run("x509", "-req", "-in", "intermediate.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "intermediate.ext", "-out", "intermediate.pem")
    leaf("intermediate", "intermediate-leaf", "localhost", 2, key=ec)
    # Forged roots: the trusted CA's subject, serial number and key identifier on a key of their
    # own (openssl x509 -signkey keeps all but the key and the dates), and the same of a root of
    # the ca-certificates package; a localhost leaf under each, and its chain with the forgery.
    def forge(real, name):
        run("genpkey", "-paramfile", "p256.pem", "-out", f"{name}.key")
        run("x509", "-in", real, "-signkey", f"{name}.key", "-days", "2", "-out", f"{name}.pem")

    forge("ca.pem", "forged-ca")
    forge(package_root(), "forged-root")
    for name in ("forged-ca", "forged-root"):
        leaf(name, f"{name}-leaf", "localhost", 2, key=ec)
        with open(os.path.join(folder, f"{name}-chain.pem"), "w") as chain:
            for part in (f"{name}-leaf.pem", f"{name}.pem"):
                with open(os.path.join(folder, part)) as pem:
                    chain.write(pem.read())
    # What a user would make the system's other programs trust: the other CA and both forgeries,
    # as one file and as a folder of hashed names.
    os.makedirs(os.path.join(folder, "user-roots"), exist_ok=True)
    with open(os.path.join(folder, "user-roots.pem"), "w") as bundle:
        for name in ("other-ca", "forged-ca", "forged-root"):
            with open(os.path.join(folder, f"{name}.pem")) as pem:
                text = pem.read()
            bundle.write(text)
            with open(os.path.join(folder, "user-roots", f"{name}.pem"), "w") as copy:
                copy.write(text)
    run("rehash", "user-roots")


def package_root():
    """A root certificate of the ca-certificates package: ISRG Root X1, else its first."""
    found = sorted(glob.glob("/usr/share/ca-certificates/mozilla/*.crt"))
    preferred = "/usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt"
    return preferred if preferred in found else found[0]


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
        elif head in ("received", "handshakes", "hellos", "tunnels", "logins", "connections"):
            table = {"received": RECEIVED, "handshakes": HANDSHAKES, "hellos": HELLOS, "tunnels": TUNNELS,
                     "logins": LOGINS, "connections": CONNECTIONS}[head]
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


class GnuTls:
    """The server's side of TLS through GnuTLS (ctypes), for what Python's ssl cannot do: a
    renegotiation the server asks for (TLS 1.2's HelloRequest), with the same certificate or
    another, and records of application data that carry no data (neither GnuTLS nor OpenSSL
    writes one in TLS 1.2: it is sealed here with the session's own key, AES-128-GCM)."""

    class Datum(ctypes.Structure):
        _fields_ = [("data", ctypes.POINTER(ctypes.c_ubyte)), ("size", ctypes.c_uint)]

    lib = None
    credentials = {}

    @classmethod
    def load(cls):
        if cls.lib is None:
            lib = ctypes.CDLL("libgnutls.so.30")
            session = ctypes.c_void_p
            lib.gnutls_init.argtypes = [ctypes.POINTER(session), ctypes.c_uint]
            lib.gnutls_priority_set_direct.argtypes = [session, ctypes.c_char_p, ctypes.c_void_p]
            lib.gnutls_credentials_set.argtypes = [session, ctypes.c_int, ctypes.c_void_p]
            lib.gnutls_transport_set_int2.argtypes = [session, ctypes.c_int, ctypes.c_int]
            lib.gnutls_handshake_set_timeout.argtypes = [session, ctypes.c_uint]
            lib.gnutls_handshake.argtypes = [session]
            lib.gnutls_rehandshake.argtypes = [session]
            lib.gnutls_error_is_fatal.argtypes = [ctypes.c_int]
            lib.gnutls_record_recv.argtypes = [session, ctypes.c_void_p, ctypes.c_size_t]
            lib.gnutls_record_recv.restype = ctypes.c_ssize_t
            lib.gnutls_record_send.argtypes = [session, ctypes.c_char_p, ctypes.c_size_t]
            lib.gnutls_record_send.restype = ctypes.c_ssize_t
            datum = ctypes.POINTER(cls.Datum)
            sequence = ctypes.POINTER(ctypes.c_ubyte)
            lib.gnutls_record_get_state.argtypes = [session, ctypes.c_uint, datum, datum, datum, sequence]
            lib.gnutls_record_set_state.argtypes = [session, ctypes.c_uint, sequence]
            lib.gnutls_aead_cipher_init.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int, datum]
            lib.gnutls_aead_cipher_encrypt.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                                       ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
                                                       ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                                                       ctypes.POINTER(ctypes.c_size_t)]
            lib.gnutls_aead_cipher_deinit.argtypes = [ctypes.c_void_p]
            lib.gnutls_bye.argtypes = [session, ctypes.c_int]
            lib.gnutls_deinit.argtypes = [session]
            lib.gnutls_certificate_allocate_credentials.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
            lib.gnutls_certificate_set_x509_key_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                                                 ctypes.c_int]
            cls.lib = lib
        return cls.lib

    @classmethod
    def credentials_of(cls, folder, leaf):
        lib = cls.load()
        with LOCK:
            if leaf not in cls.credentials:
                credentials = ctypes.c_void_p()
                if lib.gnutls_certificate_allocate_credentials(ctypes.byref(credentials)) < 0 or \
                        lib.gnutls_certificate_set_x509_key_file(
                            credentials, os.path.join(folder, f"{leaf}.pem").encode(),
                            os.path.join(folder, f"{leaf}.key").encode(), 1) < 0:
                    raise OSError(f"GnuTLS cannot load {leaf}")
                cls.credentials[leaf] = credentials
            return cls.credentials[leaf]

    def __init__(self, folder, conn, priority):
        self.lib = self.load()
        self.folder = folder
        self.conn = conn
        # Blocking, each wait bounded by the socket's own limits (GnuTLS reads the descriptor).
        conn.setblocking(True)
        for option in (socket.SO_RCVTIMEO, socket.SO_SNDTIMEO):
            conn.setsockopt(socket.SOL_SOCKET, option, struct.pack("ll", 10, 0))
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.session = ctypes.c_void_p()
        if self.lib.gnutls_init(ctypes.byref(self.session), 1) < 0:  # GNUTLS_SERVER
            raise OSError("GnuTLS session")
        self.lib.gnutls_priority_set_direct(self.session, priority.encode(), None)
        self.use("ca-leaf")
        self.lib.gnutls_transport_set_int2(self.session, conn.fileno(), conn.fileno())
        self.lib.gnutls_handshake_set_timeout(self.session, 10000)

    def use(self, leaf):
        self.lib.gnutls_credentials_set(self.session, 1, self.credentials_of(self.folder, leaf))  # certificate

    def handshake(self):
        """True once the handshake ended; a warning alert (no_renegotiation) counts as its end."""
        while True:
            result = self.lib.gnutls_handshake(self.session)
            if result >= 0 or result == -16:  # GNUTLS_E_WARNING_ALERT_RECEIVED
                return True
            if self.lib.gnutls_error_is_fatal(result):
                return False

    def receive(self):
        buffer = ctypes.create_string_buffer(65536)
        got = self.lib.gnutls_record_recv(self.session, buffer, len(buffer))
        return buffer.raw[:got] if got > 0 else b""

    def send(self, data):
        self.lib.gnutls_record_send(self.session, data, len(data))
        time.sleep(0.05)  # one record per TCP segment

    def send_empty(self):
        """A TLS 1.2 record of application data without data, sealed as GnuTLS would seal it
        (AES-128-GCM: the explicit nonce, then the tag of nothing), GnuTLS's sequence moved on."""
        mac, salt, key = self.Datum(), self.Datum(), self.Datum()
        sequence = (ctypes.c_ubyte * 8)()
        if self.lib.gnutls_record_get_state(self.session, 0, ctypes.byref(mac), ctypes.byref(salt),
                                            ctypes.byref(key), sequence) < 0:
            raise OSError("GnuTLS record state")
        number = bytes(sequence)
        cipher = ctypes.c_void_p()
        if self.lib.gnutls_aead_cipher_init(ctypes.byref(cipher), 10, ctypes.byref(key)) < 0:  # AES-128-GCM
            raise OSError("GnuTLS cipher")
        tag = ctypes.create_string_buffer(16)
        size = ctypes.c_size_t(16)
        sealed = self.lib.gnutls_aead_cipher_encrypt(
            cipher, bytes(salt.data[:salt.size]) + number, 12, number + b"\x17\x03\x03\x00\x00", 13, 16, b"", 0,
            tag, ctypes.byref(size))
        self.lib.gnutls_aead_cipher_deinit(cipher)
        if sealed < 0:
            raise OSError("GnuTLS seal")
        self.conn.sendall(b"\x17\x03\x03" + struct.pack(">H", 8 + size.value) + number + tag.raw[:size.value])
        following = (int.from_bytes(number, "big") + 1).to_bytes(8, "big")
        self.lib.gnutls_record_set_state(self.session, 0, (ctypes.c_ubyte * 8)(*following))
        time.sleep(0.05)

    def rehandshake(self):
        self.lib.gnutls_rehandshake(self.session)

    def close(self):
        self.lib.gnutls_bye(self.session, 1)  # GNUTLS_SHUT_WR: close_notify
        self.lib.gnutls_deinit(self.session)
        self.conn.close()


def gnutls_serving(name, folder, conn):
    """A reply of 24 bytes announced, sent as 12 then 12, in TLS 1.2: "renegotiate" asks for a
    renegotiation between them, "renegotiate-other" the same and then shows the other CA's leaf,
    "empty-records" sends a record without data before each piece, each record in a segment of
    its own."""
    try:
        conn.settimeout(30)
        count_hello(name, conn)
        tls = GnuTls(folder, conn, "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM")
    except OSError:
        conn.close()
        return
    try:
        if not tls.handshake():
            return
        with LOCK:
            HANDSHAKES[name] += 1
        request = b""
        while b"\r\n\r\n" not in request:
            piece = tls.receive()
            if not piece:
                return
            with LOCK:
                RECEIVED[name] += len(piece)
            request += piece
        empty = name == "empty-records"
        tls.send(b"HTTP/1.1 200 OK\r\nContent-Length: 24\r\nConnection: close\r\n\r\n")
        if empty:
            tls.send_empty()
        tls.send(b"x" * 12)
        if name.startswith("renegotiate"):
            if name == "renegotiate-other":
                tls.use("other-ca-leaf")
            tls.rehandshake()
            if not tls.handshake():
                return
        if empty:
            tls.send_empty()
        tls.send(b"y" * 12)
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


def count_hello(name, conn):
    """Counts a ClientHello that reached the port `name`: a TLS handshake record (a client that
    refuses the certificate or the version ends the handshake before the server does)."""
    try:
        if conn.recv(1, socket.MSG_PEEK) == b"\x16":
            with LOCK:
                HELLOS[name] += 1
    except OSError:
        pass


def logging_tls(name, context, conn):
    try:
        conn.settimeout(30)
        count_hello(name, conn)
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

    def context_with(chain, leaf):
        """The certificates of `chain`.pem (the leaf first) on the key of `leaf`, at OpenSSL's
        lowest level, which serves a 1024-bit key too."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.load_cert_chain(os.path.join(folder, f"{chain}.pem"), os.path.join(folder, f"{leaf}.key"))
        return context

    def context_at(version):
        """The trusted leaf at one TLS version alone (1.0 and 1.1 need OpenSSL's lowest level)."""
        context = context_of("ca-leaf")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            if version < ssl.TLSVersion.TLSv1_2:
                context.set_ciphers("DEFAULT:@SECLEVEL=0")
            context.minimum_version = context.maximum_version = version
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
    for name, chain, leaf in (("forged", "forged-ca-chain", "forged-ca-leaf"),
                              ("forged-in-store", "forged-ca-leaf", "forged-ca-leaf"),
                              ("forged-root", "forged-root-chain", "forged-root-leaf"),
                              ("forged-root-in-store", "forged-root-leaf", "forged-root-leaf"),
                              ("rsa-1024", "rsa-1024-leaf", "rsa-1024-leaf"), ("ip-san", "ip-leaf", "ip-leaf"),
                              ("dns-ip", "dns-ip-leaf", "dns-ip-leaf"),
                              ("self-signed", "self-signed-leaf", "self-signed-leaf"),
                              ("missing-intermediate", "intermediate-leaf", "intermediate-leaf")):
        ports[name] = listen(lambda conn, name=name, chain=chain, leaf=leaf:
                             logging_tls(name, context_with(chain, leaf), conn))
    for name, version in (("tls1.0", ssl.TLSVersion.TLSv1), ("tls1.1", ssl.TLSVersion.TLSv1_1),
                          ("tls1.3", ssl.TLSVersion.TLSv1_3)):
        ports[name] = listen(lambda conn, name=name, version=version:
                             logging_tls(name, context_at(version), conn))
    ports["tunnel-refused"] = listen(lambda conn: tunneling("tunnel-refused", conn))
    for name in ("renegotiate", "renegotiate-other", "empty-records"):
        ports[name] = listen(lambda conn, name=name: gnutls_serving(name, folder, conn))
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
        path = os.path.join(folder, name)
        shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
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
