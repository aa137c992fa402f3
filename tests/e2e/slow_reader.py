"""An HTTP/1.1 client that reads the start of an answer, says so, and reads the rest only once
told to: a download held in flight for as long as a test needs.

    slow_reader.py HOST:PORT HOST_HEADER PATH STARTED_FILE GO_FILE

Creates STARTED_FILE once the head and some body bytes have arrived, waits until GO_FILE exists,
then reads to the end and prints "STATUS BODY_BYTES" and "CLOSED" or "RESET"."""

import os
import socket
import sys
import time


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    host_header, path, started, go = sys.argv[2:6]
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small window: most of the answer stays with the server until it is read.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    sock.settimeout(120)
    sock.connect((host, int(port)))
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host_header)).encode())
    data = b""
    while b"\r\n\r\n" not in data or len(data) < 4096:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    with open(started, "w"):
        pass
    while not os.path.exists(go):
        time.sleep(0.02)
    end = "CLOSED"
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        end = "RESET"
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b" ", 2)[1].decode() if head else "?"
    print("%s %d" % (status, len(body)))
    print(end)


main()
