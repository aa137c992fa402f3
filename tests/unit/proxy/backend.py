#!/usr/bin/python3
"""A scripted HTTP/1.1 backend for the proxy client tests.

Listens on 127.0.0.1 (an ephemeral port, written to the file given with --port-file), one
thread per connection, keep-alive unless told otherwise. What it answers depends on the path:

  /conn            "conn=N req=M": the connection's number and its request count
  /head            the request head exactly as received, then the body after a blank line
  /upload          "len=N sum=S" of the request body (content-length or chunked)
  /big?n=N         N pattern bytes with a content-length
  /chunked?n=N     N pattern bytes in chunks of 1000, with the trailer "x-checksum: S"
                   (both carry "x-sha256: HEX", the digest of the body they send)
  /split?n=N&first=K&ms=M  N pattern bytes with a content-length: the head and the first K
                   bytes in one write, the rest M ms later
  /slow?ms=N       waits N ms, then "slow"
  /never           reads the request and never answers (until the client closes)
  /truncate        declares 1000 bytes, sends 500, closes
  /truncate-chunked  two chunks of 100 bytes, then closes without the last chunk
  /eof-body        no length and no chunking: the body ends with the connection
  /close-after     answers "bye" (keep-alive framing), then closes the connection at once
  /drop-reused     as /conn on a connection's first request; on a later one it reads the
                   request and closes the connection without answering
  /status?code=N   an empty answer with that status
  /switch          answers 101 Switching Protocols whether asked or not, then closes
  /upgradable      to an upgrade request, 101 to the protocol asked for (then closes); to any
                   other, "plain upgrade=VALUE" (the Upgrade field it saw, "none" without one)
  /stray?ms=M      answers "first", then M ms later (in a write of its own) a second, unasked
                   answer "stray" on the same connection; to a HEAD, the head of "first"
                   and then its body, as a faulty backend does; logs "stray sent" once the
                   peer has taken those bytes
  /name            the name given with --name ("backend" by default)
  /reject?code=N   answers N at once, before the request body, and closes
  /echo-chunks     answers at once, then echoes each chunk of a chunked request body; logs
                   "complete" once the body ended properly
  /digest          "len=N sha256=HEX" of the request body
  /framing         "framing=length|chunked len=N sha256=HEX": how the request body came, and it
  /gate?n=N&open=PATH  N pattern bytes with a content-length: the first half at once (logged
                   as "gate half sent"), the rest once the file PATH exists
With --tls CERT KEY the listener speaks TLS. Each closed connection is appended to the
--log file as "closed N", each request as "request METHOD TARGET".
"""
import argparse
import fcntl
import functools
import hashlib
import os
import socket
import ssl
import struct
import termios
import threading
import time
import urllib.parse

lock = threading.Lock()
conn_counter = [0]
NAME = ["backend"]


@functools.lru_cache(maxsize=16)
def pattern(n):
    x = 2463534242
    out = bytearray(n)
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = ord('a') + x % 26
    return bytes(out)


def digest(data):
    return hashlib.sha256(data).hexdigest().encode()


class Conn:
    def __init__(self, sock, num, log):
        self.sock = sock
        self.buf = b""
        self.num = num
        self.log = log

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError()
        self.buf += data

    def read_until(self, marker):
        while marker not in self.buf:
            self.fill()
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def read_exact(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_body(self, headers):
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                line = self.read_until(b"\r\n")
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    while self.read_until(b"\r\n") != b"\r\n":
                        pass
                    return body
                body += self.read_exact(size)
                self.read_exact(2)
        n = int(headers.get("content-length", "0"))
        return self.read_exact(n)

    def send(self, data):
        self.sock.sendall(data)

    def wait_acked(self):
        """Until the peer's end has taken every byte sent (they wait in its socket)."""
        while True:
            left = struct.unpack("i", fcntl.ioctl(self.sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
            if left == 0:
                return
            time.sleep(0.001)


def note(log, line):
    if log:
        with lock:
            with open(log, "a") as f:
                f.write(line + "\n")


def answer(status, body, extra=b"", reason=b"OK"):
    head = b"HTTP/1.1 %d %s\r\ncontent-length: %d\r\n" % (status, reason, len(body)) + extra + b"\r\n"
    return head + body


def serve(conn):
    requests = 0
    # A PROXY v1 line in front of the first request is skipped.
    try:
        while len(conn.buf) < 6:
            conn.fill()
        if conn.buf.startswith(b"PROXY "):
            conn.read_until(b"\r\n")
    except (EOFError, ConnectionError, OSError):
        return
    while True:
        try:
            raw_head = conn.read_until(b"\r\n\r\n")
        except (EOFError, ConnectionError, OSError):
            return
        requests += 1
        lines = raw_head.split(b"\r\n")
        method, target, _ = lines[0].split(b" ", 2)
        headers = {}
        for l in lines[1:]:
            if not l:
                continue
            k, v = l.split(b":", 1)
            headers[k.strip().lower().decode()] = v.strip().decode("latin-1")
        note(conn.log, "request %s %s" % (method.decode(), target.decode()))
        url = urllib.parse.urlsplit(target.decode())
        path = url.path
        q = dict(urllib.parse.parse_qsl(url.query))
        if path == "/never":
            try:
                while True:
                    conn.fill()
            except (EOFError, ConnectionError, OSError):
                return
        if path == "/reject":
            conn.send(answer(int(q.get("code", "413")), b"rejected", b"connection: close\r\n"))
            return
        if path == "/echo-chunks":
            conn.send(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n")
            while True:
                size = int(conn.read_until(b"\r\n").split(b";")[0].strip(), 16)
                if size == 0:
                    while conn.read_until(b"\r\n") != b"\r\n":
                        pass
                    conn.send(b"0\r\n\r\n")
                    note(conn.log, "complete")
                    break
                data = conn.read_exact(size)
                conn.read_exact(2)
                conn.send(b"%x\r\n" % len(data) + data + b"\r\n")
            continue
        body = conn.read_body(headers)
        if path == "/name":
            conn.send(answer(200, NAME[0].encode()))
        elif path == "/conn" or (path == "/drop-reused" and requests == 1):
            conn.send(answer(200, b"conn=%d req=%d" % (conn.num, requests)))
        elif path == "/drop-reused":
            return
        elif path == "/head":
            conn.send(answer(200, raw_head + body))
        elif path == "/upload":
            conn.send(answer(200, b"len=%d sum=%d" % (len(body), sum(body) % 1000003)))
        elif path == "/framing":
            framing = b"chunked" if headers.get("transfer-encoding", "").lower() == "chunked" else b"length"
            conn.send(answer(200, b"framing=%s len=%d sha256=%s" % (framing, len(body), digest(body))))
        elif path == "/digest":
            conn.send(answer(200, b"len=%d sha256=%s" % (len(body), hashlib.sha256(body).hexdigest().encode())))
        elif path == "/gate":
            data = pattern(int(q.get("n", "1000")))
            half = len(data) // 2
            conn.send(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(data) + data[:half])
            note(conn.log, "gate half sent")
            while not os.path.exists(q["open"]):
                time.sleep(0.05)
            conn.send(data[half:])
        elif path == "/big":
            data = pattern(int(q.get("n", "1000")))
            head = b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\nx-sha256: %s\r\n\r\n" % (len(data), digest(data))
            conn.send(head if method == b"HEAD" else head + data)
        elif path == "/split":
            data = pattern(int(q.get("n", "20")))
            first = int(q.get("first", "10"))
            conn.send(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\nx-sha256: %s\r\n\r\n" % (len(data), digest(data)) +
                      data[:first])
            time.sleep(int(q.get("ms", "50")) / 1000.0)
            conn.send(data[first:])
        elif path == "/chunked":
            data = pattern(int(q.get("n", "5000")))
            out = (b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntrailer: x-checksum\r\nx-sha256: %s\r\n\r\n" %
                   digest(data))
            for i in range(0, len(data), 1000):
                piece = data[i:i + 1000]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            out += b"0\r\nx-checksum: %d\r\n\r\n" % (sum(data) % 1000003)
            conn.send(out)
        elif path == "/slow":
            time.sleep(int(q.get("ms", "500")) / 1000.0)
            conn.send(answer(200, b"slow"))
        elif path == "/truncate":
            conn.send(b"HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n" + pattern(500))
            return
        elif path == "/truncate-chunked":
            conn.send(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" +
                      b"64\r\n" + pattern(100) + b"\r\n" + b"64\r\n" + pattern(100) + b"\r\n")
            return
        elif path == "/eof-body":
            conn.send(b"HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n" + pattern(3000))
            return
        elif path == "/interim":
            # Interim answers ahead of the final one, all in one write.
            conn.send(b"HTTP/1.1 100 Continue\r\n\r\n" +
                      b"HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload\r\n\r\n" +
                      answer(200, b"final", b"x-final: yes\r\n"))
        elif path == "/fields":
            # `n` set-cookie fields of about `size` bytes each, a repeated name and odd spacing.
            n = int(q.get("n", "20"))
            size = int(q.get("size", "10"))
            extra = b"".join(b"set-cookie: c%d=%s\r\n" % (i, b"v" * size) for i in range(n))
            extra += b"x-dup: one\r\nX-Dup: two\r\nx-odd:    spaced value   \r\n"
            conn.send(answer(200, b"fields", extra))
        elif path == "/upgradable":
            up = headers.get("upgrade")
            if up and "upgrade" in headers.get("connection", "").lower():
                conn.send(b"HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: %s\r\n\r\n" %
                          up.encode())
                return
            conn.send(answer(200, b"plain upgrade=%s" % (up or "none").encode()))
        elif path == "/switch":
            conn.send(b"HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: anything\r\n\r\n")
            return
        elif path == "/stray":
            if method == b"HEAD":
                conn.send(b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n")
            else:
                conn.send(answer(200, b"first"))
            time.sleep(int(q.get("ms", "0")) / 1000.0)
            conn.send(b"first" if method == b"HEAD" else answer(200, b"stray"))
            conn.wait_acked()
            note(conn.log, "stray sent")
        elif path == "/close-after":
            conn.send(answer(200, b"bye"))
            return
        elif path == "/status":
            conn.send(answer(int(q.get("code", "204")), b"") if q.get("code") not in ("204", "304")
                      else b"HTTP/1.1 %s X\r\n\r\n" % q["code"].encode())
        else:
            conn.send(answer(404, b"not found", reason=b"Not Found"))
        if headers.get("connection", "").lower() == "close":
            return


def handle(sock, num, log, tls_ctx):
    try:
        if tls_ctx is not None:
            sock = tls_ctx.wrap_socket(sock, server_side=True)
        serve(Conn(sock, num, log))
    except (ssl.SSLError, ConnectionError, OSError, EOFError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass
        if log:
            with lock:
                with open(log, "a") as f:
                    f.write("closed %d\n" % num)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", default="")
    ap.add_argument("--tls", nargs=2, default=None)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--name", default="backend")
    args = ap.parse_args()
    NAME[0] = args.name
    tls_ctx = None
    if args.tls:
        tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_ctx.load_cert_chain(args.tls[0], args.tls[1])
        tls_ctx.set_alpn_protocols(["http/1.1"])
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, 0))
    srv.listen(64)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, args.port_file)
    while True:
        s, _ = srv.accept()
        with lock:
            conn_counter[0] += 1
            num = conn_counter[0]
        threading.Thread(target=handle, args=(s, num, args.log, tls_ctx), daemon=True).start()


if __name__ == "__main__":
    main()
