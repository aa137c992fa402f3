#!/usr/bin/python3
"""Runs a scripted backend so that what it sends arrives the way real peers send it.

Usage: fragmenting.py CUTS SCRIPT [ARGS...]

SCRIPT runs as the main program with ARGS, unchanged, except that every sendall() of a plain
or TLS socket is cut into a few pieces at random places, each written on its own (TCP_NODELAY)
with a short random pause before the next: an answer's head split anywhere, a head that comes
with part of its body, a body trickled in pieces. Nothing else changes: the bytes, their order
and where the connection ends are those the script meant to send. CUTS (a number) makes the cuts and
the pauses repeatable; it is written to stderr.
"""
import random
import runpy
import socket
import ssl
import sys
import threading
import time

# At most this many pieces of one write, and pauses of at most this many seconds between them.
MAX_PIECES = 6
MAX_PAUSE = 0.012
# One of the cuts falls within this many bytes of the start, where an answer's head is.
HEAD_ZONE = 300

_lock = threading.Lock()
_rng = random.Random(0)


def cuts(n):
    """Ascending cut points inside 1..n-1 for a write of n bytes."""
    if n < 2:
        return []
    with _lock:
        if _rng.random() < 0.15:
            return []  # now and then a write goes out whole
        points = {_rng.randint(1, min(n - 1, HEAD_ZONE))}
        for _ in range(_rng.randint(0, MAX_PIECES - 2)):
            points.add(_rng.randint(1, n - 1))
    return sorted(points)


def pause():
    with _lock:
        t = _rng.uniform(0, MAX_PAUSE)
    time.sleep(t)


def fragmented(original):
    def sendall(self, data, *args):
        view = memoryview(data).cast("B")
        try:
            self.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except (OSError, ValueError):
            pass
        start = 0
        for cut in cuts(len(view)):
            original(self, view[start:cut], *args)
            start = cut
            pause()
        return original(self, view[start:], *args)
    return sendall


def main():
    if len(sys.argv) < 3:
        sys.stderr.write("usage: fragmenting.py CUTS SCRIPT [ARGS...]\n")
        sys.exit(2)
    global _rng
    cuts = int(sys.argv[1])
    _rng = random.Random(cuts)
    sys.stderr.write("fragmenting cuts %d\n" % cuts)
    sys.stderr.flush()
    socket.socket.sendall = fragmented(socket.socket.sendall)
    ssl.SSLSocket.sendall = fragmented(ssl.SSLSocket.sendall)
    script = sys.argv[2]
    sys.argv = sys.argv[2:]
    runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    main()
