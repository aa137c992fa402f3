#!/usr/bin/python3
"""Scripted TCP and UDP peers for the layer-4 tests: upstreams behind the proxy and the clients
that drive them. Servers print "ready" once they listen."""
import hashlib
import random
import socket
import sys
import threading
import time


def data(seed, size):
    return random.Random(seed).randbytes(size)


def serve_tcp(port, handle):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(64)
    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def tcp_echo(conn):
    """Echoes until the client ends its sending half, then ends its own."""
    with conn:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                conn.shutdown(socket.SHUT_WR)
                return
            conn.sendall(chunk)


def tcp_silent(conn):
    """Reads and never answers nor closes; prints "closed" when the other side has closed."""
    with conn:
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                print("closed", flush=True)
                return


def tcp_exchange(size, seed):
    """Reads until the client's half-close, then answers with the digest of what came and
    `size` bytes of its own."""
    def handle(conn):
        with conn:
            digest = hashlib.sha256()
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                digest.update(chunk)
            conn.sendall(digest.hexdigest().encode() + b"\n")
            conn.sendall(data(seed, size))
    return handle


def client_exchange(port, size, seed):
    sent = data(seed + 1, size)
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(sent)
        c.shutdown(socket.SHUT_WR)
        got = bytearray()
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
    line, _, rest = bytes(got).partition(b"\n")
    if line.decode() != hashlib.sha256(sent).hexdigest():
        print("upstream saw other bytes than were sent")
        return
    if hashlib.sha256(rest).digest() != hashlib.sha256(data(seed, size)).digest():
        print(f"reply differs: {len(rest)} bytes")
        return
    print("ok")


def serve_udp(port, handle):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    print("ready", flush=True)
    while True:
        payload, peer = s.recvfrom(65535)
        handle(s, payload, peer)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    args = sys.argv[3:]
    if mode == "tcp-echo":
        serve_tcp(port, tcp_echo)
    elif mode == "tcp-silent":
        serve_tcp(port, tcp_silent)
    elif mode == "tcp-exchange":
        serve_tcp(port, tcp_exchange(int(args[0]), int(args[1])))
    elif mode == "client-exchange":
        client_exchange(port, int(args[0]), int(args[1]))
    elif mode == "udp-echo":
        # Answers each datagram once; the source port of each is logged to standard error.
        def echo(s, payload, peer):
            print(f"from {peer[1]}", file=sys.stderr, flush=True)
            s.sendto(b"echo:" + payload, peer)
        serve_udp(port, echo)
    elif mode == "udp-double":
        def double(s, payload, peer):
            s.sendto(b"first:" + payload, peer)
            s.sendto(b"second:" + payload, peer)
        serve_udp(port, double)
    elif mode == "udp-late":
        delay = float(args[0])
        def late(s, payload, peer):
            def answer():
                time.sleep(delay)
                s.sendto(b"late:" + payload, peer)
                print("late sent", flush=True)
            threading.Thread(target=answer, daemon=True).start()
        serve_udp(port, late)
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
