#!/usr/bin/python3
"""A scripted HTTP/1.1 backend for the response cache tests.

Listens on 127.0.0.1 (an ephemeral port, written to the file given as the first argument),
one thread per connection, keep-alive. Each request is appended to the log file (second
argument) as "request METHOD TARGET inm=VALUE": the If-None-Match it carried, "-" for none.
Every target counts its own requests (n, from 1). The query chooses the answer:

  cc=V           a Cache-Control header (may be given twice)
  vary=V         a Vary header
  cookie=1       a Set-Cookie header
  etag=V         an ETag header; a request whose If-None-Match equals it gets 304
  size=N         a body of N bytes (default: "TARGET #n"); with grow=1, N + n bytes
  first=S        the status of the first request; later ones get then=S (default 200)
  sleep=MS       waits before answering
  chunked=1      the body in chunks, without a length
  random=1       with size=N: N bytes drawn from a generator started from the target; the log gets
                 "sent TARGET len=N sha256=HEX"
  frag=1         the answer written in random pieces (the head split anywhere, head and body
                 together, the body in bits) with short random pauses between them
  cut=N          announces the whole body but closes the connection after N bytes of it
  trickle=MS     a chunked body of one byte every MS milliseconds, ended once the file named by
                 flag=PATH exists (at least 10 bytes, at most 600)
The body of sized answers is one letter per request count, and the header x-fill names it.
"""
import hashlib
import os
import random
import socket
import sys
import threading
import time
import urllib.parse


def send_in_pieces(sock, data, rng):
    """Writes `data` in pieces of random size, pausing a few milliseconds now and then."""
    at = 0
    most = max(64, len(data) // 40)
    while at < len(data):
        n = rng.randint(1, most)
        sock.sendall(data[at:at + n])
        at += n
        if rng.random() < 0.5:
            time.sleep(rng.random() * 0.004)

lock = threading.Lock()
counts = {}


def log(path, line):
    with lock:
        with open(path, "a") as f:
            f.write(line + "\n")


def serve(sock, log_path):
    buf = b""
    while True:
        while b"\r\n\r\n" not in buf:
            data = sock.recv(65536)
            if not data:
                return
            buf += data
        head, buf = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for l in lines[1:]:
            k, v = l.split(":", 1)
            headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0"))
        while len(buf) < length:
            buf += sock.recv(65536)
        buf = buf[length:]
        with lock:
            counts[target] = counts.get(target, 0) + 1
            n = counts[target]
        log(log_path, "request %s %s inm=%s" % (method, target, headers.get("if-none-match", "-")))
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        one = lambda k, d=None: q[k][0] if k in q else d
        if one("sleep"):
            time.sleep(int(one("sleep")) / 1000.0)
        status = int(one("first", "200")) if n == 1 else int(one("then", "200"))
        extra = ""
        for v in q.get("cc", []):
            extra += "cache-control: %s\r\n" % v
        if one("vary"):
            extra += "vary: %s\r\n" % one("vary")
        if one("cookie"):
            extra += "set-cookie: s=%d\r\n" % n
        etag = one("etag")
        if etag:
            extra += "etag: \"%s\"\r\n" % etag
            if headers.get("if-none-match") == '"%s"' % etag:
                sock.sendall(("HTTP/1.1 304 Not Modified\r\n%s\r\n" % extra).encode())
                continue
        if one("trickle"):
            sock.sendall(("HTTP/1.1 %d X\r\ntransfer-encoding: chunked\r\n%s\r\n" % (status, extra)).encode())
            sent = 0
            while sent < 600 and (sent < 10 or not os.path.exists(one("flag"))):
                time.sleep(int(one("trickle")) / 1000.0)
                sock.sendall(b"1\r\n" + str(sent % 10).encode() + b"\r\n")
                sent += 1
            sock.sendall(b"0\r\n\r\n")
            log(log_path, "trickled %s %d" % (target, sent))
            continue
        if one("size") and one("random"):
            body = random.Random(target).randbytes(int(one("size")))
            log(log_path, "sent %s len=%d sha256=%s" % (target, len(body), hashlib.sha256(body).hexdigest()))
        elif one("size"):
            fill = chr(ord("a") + (n - 1) % 26)
            body = (fill * (int(one("size")) + (n if one("grow") else 0))).encode()
            extra += "x-fill: %s\r\n" % fill
        else:
            body = ("%s #%d" % (target, n)).encode()
        if method == "HEAD":
            body_out = b""
        else:
            body_out = body
        if one("chunked"):
            out = ("HTTP/1.1 %d X\r\ntransfer-encoding: chunked\r\n%s\r\n" % (status, extra)).encode()
            if body_out:
                out += b"%x\r\n" % len(body_out) + body_out + b"\r\n"
            out += b"0\r\n\r\n"
        else:
            out = ("HTTP/1.1 %d X\r\ncontent-length: %d\r\n%s\r\n" % (status, len(body), extra)).encode() + body_out
        if one("cut"):
            sock.sendall(out[:len(out) - len(body_out) + int(one("cut"))])
            return
        if one("frag"):
            send_in_pieces(sock, out, random.Random())
        else:
            sock.sendall(out)


def handle(sock, log_path):
    try:
        serve(sock, log_path)
    except (ConnectionError, OSError, ValueError):
        pass
    finally:
        sock.close()


def main():
    port_file, log_path = sys.argv[1], sys.argv[2]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(128)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    while True:
        s, _ = srv.accept()
        threading.Thread(target=handle, args=(s, log_path), daemon=True).start()


if __name__ == "__main__":
    main()
