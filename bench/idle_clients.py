#!/usr/bin/python3
"""Opens COUNT keep-alive connections to 127.0.0.1:PORT, sends one request on each, reads its
response and then holds every connection open and idle.

    idle_clients.py PORT COUNT PATH

Prints one line "ready OK FAILED" once every connection has its response (or gave up), then
waits until standard input closes (or a line arrives), closes everything and exits.
"""
import errno
import resource
import selectors
import socket
import sys
import time

BATCH = 500          # connections opened before waiting for their responses
TIMEOUT = 60.0       # seconds for one batch


class Conn:
    __slots__ = ("sock", "buf", "need", "sent", "done", "failed")

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.need = None
        self.sent = False
        self.done = False
        self.failed = False


def response_complete(c):
    """True once the head and Content-Length bytes of body are in c.buf."""
    if c.need is None:
        end = c.buf.find(b"\r\n\r\n")
        if end < 0:
            return False
        length = 0
        for line in c.buf[:end].split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        c.need = end + 4 + length
    return len(c.buf) >= c.need


def run_batch(port, count, request, sel):
    conns = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        rc = s.connect_ex(("127.0.0.1", port))
        c = Conn(s)
        if rc not in (0, errno.EINPROGRESS):
            c.failed = True
            s.close()
        else:
            sel.register(s, selectors.EVENT_WRITE, c)
        conns.append(c)
    pending = sum(1 for c in conns if not c.failed)
    deadline = time.monotonic() + TIMEOUT
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1.0):
            c = key.data
            try:
                if not c.sent:
                    err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise OSError(err, "connect")
                    c.sock.send(request)  # small: fits the empty send buffer
                    c.sent = True
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                    continue
                data = c.sock.recv(65536)
                if not data:
                    raise OSError(errno.ECONNRESET, "closed by server")
                c.buf += data
                if response_complete(c):
                    c.done = c.buf.startswith(b"HTTP/1.1 200")
                    c.failed = not c.done
                    c.buf = b""
                    sel.unregister(c.sock)
                    pending -= 1
            except OSError:
                c.failed = True
                sel.unregister(c.sock)
                c.sock.close()
                pending -= 1
    for c in conns:
        if not c.done and not c.failed:
            c.failed = True
            sel.unregister(c.sock)
            c.sock.close()
    return conns


def main():
    port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    want = count + 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want if hard == resource.RLIM_INFINITY else min(want, hard), hard))
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\nUser-Agent: idle\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    held = []
    failed = 0
    left = count
    while left > 0:
        n = min(BATCH, left)
        for c in run_batch(port, n, request, sel):
            if c.done:
                held.append(c.sock)
            else:
                failed += 1
        left -= n
    print(f"ready {len(held)} {failed}", flush=True)
    sys.stdin.readline()
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
