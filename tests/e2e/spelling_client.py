#!/usr/bin/python3
"""Sends many HTTP/1.1 requests over as few keep-alive connections as the server allows.

Usage: spelling_client.py PORT REQUESTS RESULTS

REQUESTS holds one request a line: the Host value, a tab, and the request target in
hexadecimal (targets are sent byte for byte, as written). RESULTS receives one line per
request, in order: the status, a tab, the Location value in hexadecimal ("-" when absent), a
tab, and the body in hexadecimal. A connection the server closes is opened again.
"""

import socket
import sys


class Connection:
    def __init__(self, port):
        self.port = port
        self.sock = None
        self.buf = b""

    def open(self):
        self.close()
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        self.buf = b""

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def read_until(self, marker):
        while marker not in self.buf:
            self.fill()
        at = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def read_exact(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_to_end(self):
        try:
            while True:
                self.fill()
        except EOFError:
            pass
        out, self.buf = self.buf, b""
        return out

    def exchange(self, host, target):
        self.sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
        head = self.read_until(b"\r\n\r\n").decode("latin-1")
        lines = head.split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.read_until(b"\r\n").split(b";")[0].strip(), 16)
                if size == 0:
                    self.read_until(b"\r\n")
                    break
                body += self.read_exact(size)
                self.read_exact(2)
        elif "content-length" in headers:
            body = self.read_exact(int(headers["content-length"]))
        else:
            body = self.read_to_end()
            headers["connection"] = "close"
        keep = headers.get("connection", "").lower() != "close"
        return status, headers.get("location"), body, keep


def main():
    port = int(sys.argv[1])
    conn = Connection(port)
    out = open(sys.argv[3], "w")
    with open(sys.argv[2]) as requests:
        for line in requests:
            line = line.rstrip("\n")
            if not line:
                continue
            host, target_hex = line.split("\t")
            target = bytes.fromhex(target_hex)
            for attempt in range(2):
                if conn.sock is None:
                    conn.open()
                try:
                    status, location, body, keep = conn.exchange(host.encode("latin-1"), target)
                    break
                except (EOFError, ConnectionError):
                    # A connection the server had already closed: once more on a fresh one.
                    conn.close()
                    if attempt == 1:
                        raise
            if not keep:
                conn.close()
            loc = "-" if location is None else location.encode("latin-1").hex()
            out.write("%d\t%s\t%s\n" % (status, loc, body.hex()))
    out.close()


if __name__ == "__main__":
    main()
