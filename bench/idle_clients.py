#!/usr/bin/python3
"""Opens COUNT keep-alive connections to 127.0.0.1:PORT, sends one request on each, reads its
response and then holds every connection open and idle.

    idle_clients.py PORT COUNT PATH [h1|h2]

h1 (the default): HTTP/1.1. h2: HTTP/2 with prior knowledge (h2c), set up as a browser sets up
its connection (SETTINGS with a large stream window, a connection WINDOW_UPDATE), then one
request whose fields go into the server's compression table; the connection counts as ready once the response is complete, both sides' SETTINGS are
acknowledged and a PING of the client's is answered.

Prints one line "ready OK FAILED" once every connection has its response (or gave up), then
waits until standard input closes (or a line arrives), closes everything and exits.
"""
import errno
import resource
import selectors
import socket
import struct
import sys
import time

BATCH = 500          # connections opened before waiting for their responses
TIMEOUT = 60.0       # seconds for one batch


class Conn:
    __slots__ = ("sock", "buf", "need", "sent", "done", "failed", "h2")

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.need = None
        self.sent = False
        self.done = False
        self.failed = False
        self.h2 = None


# HTTP/2 frame types and flags.
DATA, HEADERS, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PING_DATA = b"idle-cli"


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def h2_opening(path):
    """The client's first bytes: preface, SETTINGS, WINDOW_UPDATE, one GET on stream 1, a PING."""
    settings = b"".join(struct.pack(">HI", k, v) for k, v in ((1, 65536), (2, 0), (4, 6291456), (6, 262144)))

    def literal(index, value):  # literal field with incremental indexing, name from the static table
        return bytes([0x40 | index]) + bytes([len(value)]) + value  # index < 63: 6-bit prefix
    # :method GET, :scheme http, then :path, :authority and user-agent kept in the server's
    # compression table, as a browser's fields are.
    block = b"\x82\x86" + literal(4, path.encode()) + literal(1, b"bench") + literal(58, b"idle")
    return (PREFACE + frame(SETTINGS, 0, 0, settings) + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 15663105))
            + frame(HEADERS, END_STREAM | END_HEADERS, 1, block) + frame(PING, 0, 0, PING_DATA))


class H2State:
    __slots__ = ("settings_seen", "settings_acked", "ping_acked", "status_ok", "ended")

    def __init__(self):
        self.settings_seen = self.settings_acked = self.ping_acked = self.status_ok = self.ended = False


def status_is_200(block):
    """Whether a response header block starts with :status 200 (static index 8), after any
    dynamic table size updates."""
    i = 0
    while i < len(block) and block[i] & 0xe0 == 0x20:
        i += 1
        if block[i - 1] & 0x1f == 0x1f:
            while i < len(block) and block[i] & 0x80:
                i += 1
            i += 1
    return i < len(block) and block[i] == 0x88


def h2_progress(c):
    """Reads the frames in c.buf; returns bytes to send back, or raises OSError on a failure."""
    st = c.h2
    reply = b""
    while len(c.buf) >= 9:
        length = int.from_bytes(c.buf[:3], "big")
        if len(c.buf) < 9 + length:
            break
        ftype, flags, stream = c.buf[3], c.buf[4], int.from_bytes(c.buf[5:9], "big") & 0x7fffffff
        payload = c.buf[9:9 + length]
        c.buf = c.buf[9 + length:]
        if ftype == SETTINGS:
            if flags & ACK:
                st.settings_acked = True
            else:
                st.settings_seen = True
                reply += frame(SETTINGS, ACK, 0)
        elif ftype == PING and flags & ACK:
            st.ping_acked = payload == PING_DATA
        elif ftype == PING:
            reply += frame(PING, ACK, 0, payload)
        elif ftype == HEADERS and stream == 1:
            st.status_ok = st.status_ok or status_is_200(payload)
            st.ended = st.ended or bool(flags & END_STREAM)
        elif ftype == DATA and stream == 1:
            st.ended = st.ended or bool(flags & END_STREAM)
        elif ftype == GOAWAY:
            raise OSError(errno.ECONNRESET, "GOAWAY from server")
    return reply


def h2_complete(c):
    st = c.h2
    return st.settings_seen and st.settings_acked and st.ping_acked and st.ended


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


def run_batch(port, count, request, sel, h2):
    conns = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        rc = s.connect_ex(("127.0.0.1", port))
        c = Conn(s)
        if h2:
            c.h2 = H2State()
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
                if h2:
                    reply = h2_progress(c)
                    if reply:
                        c.sock.send(reply)  # acknowledgements: small
                    finished = h2_complete(c)
                    ok = c.h2.status_ok
                else:
                    finished = response_complete(c)
                    ok = c.buf.startswith(b"HTTP/1.1 200")
                if finished:
                    c.done = ok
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
    h2 = len(sys.argv) > 4 and sys.argv[4] == "h2"
    want = count + 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want if hard == resource.RLIM_INFINITY else min(want, hard), hard))
    if h2:
        request = h2_opening(path)
    else:
        request = f"GET {path} HTTP/1.1\r\nHost: bench\r\nUser-Agent: idle\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    held = []
    failed = 0
    left = count
    while left > 0:
        n = min(BATCH, left)
        for c in run_batch(port, n, request, sel, h2):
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
