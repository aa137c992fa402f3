#!/usr/bin/python3
"""HTTP/1.1 clients for the PHP tests that read answers the way real clients do: slowly, or
watching for the first bytes of an answer still being written.

  slow PORT HOST PATH SIZE RELEASE_FILE   reads a little, waits until RELEASE_FILE exists,
                                           then reads the rest; checks the body of SIZE bytes
                                           (1 MiB blocks of "a", "b", ... in turn)
  first PORT HOST PATH TEXT                prints "seen" once TEXT has arrived, then the
                                           whole body when the answer ends
"""
import os
import socket
import sys
import time


def connect(port, host, path):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small window, so that what the server sends waits on its side, not in ours.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
    return s


def split_head(data):
    head, sep, rest = data.partition(b"\r\n\r\n")
    return (head, rest) if sep else (None, data)


def dechunk(body):
    out = bytearray()
    while True:
        line, _, body = body.partition(b"\r\n")
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return bytes(out)
        out += body[:size]
        body = body[size + 2:]


def slow(port, host, path, size, release):
    s = connect(port, host, path)
    got = bytearray()
    while len(got) < 1024 * 1024:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    print("reading paused", flush=True)
    while not os.path.exists(release):
        time.sleep(0.05)
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    head, body = split_head(bytes(got))
    if head is None or not head.startswith(b"HTTP/1.1 200"):
        print(f"bad answer head: {bytes(got[:200])!r}")
        return
    if b"transfer-encoding: chunked" in head.lower():
        body = dechunk(body)
    if len(body) != size:
        print(f"body of {len(body)} bytes, not {size}")
        return
    block = 1024 * 1024
    for i in range(0, size, block):
        if body[i:i + block] != bytes([97 + (i // block) % 26]) * min(block, size - i):
            print(f"block {i // block} differs")
            return
    print("ok", flush=True)


def first(port, host, path, text):
    s = connect(port, host, path)
    got = bytearray()
    seen = False
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
        if not seen and text.encode() in got:
            seen = True
            print("seen", flush=True)
    head, body = split_head(bytes(got))
    if head is not None and b"transfer-encoding: chunked" in head.lower():
        body = dechunk(body)
    print("body:" + body.decode(errors="replace"), flush=True)


def main():
    mode = sys.argv[1]
    if mode == "slow":
        slow(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6])
    elif mode == "first":
        first(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
