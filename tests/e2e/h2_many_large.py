"""Several HTTP/2 connections (prior knowledge), each with many streams open at once asking for
large files, driven together from one thread; every body is checked byte for byte.

    h2_many_large.py HOST:PORT AUTHORITY DOCROOT CONNECTIONS STREAMS WINDOW FILE...

WINDOW is the stream window the client announces; the connection window is as large (and at
least its initial 65,535 bytes). A stream's credit is given back only once a whole window's
worth has arrived on it, so a small WINDOW keeps the server waiting for credit on every stream.
Stream i of a connection asks for FILE[i % len(FILE)]. Prints "STREAM conn id status bytes
ok|MISMATCH" per stream and "DONE n" once every stream ended; exits 1 on a wrong body, a reset,
a GOAWAY or a hang-up."""

import selectors
import socket
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings


class Client:
    def __init__(self, index, addr, authority, window, paths):
        self.index = index
        self.sock = socket.create_connection(addr, timeout=60)
        self.sock.setblocking(False)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.local_settings = h2.settings.Settings(client=True, initial_values={
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window,
        })
        self.conn.initiate_connection()
        self.window = window
        self.conn_window = max(window, 65535)
        if self.conn_window > 65535:
            self.conn.increment_flow_control_window(self.conn_window - 65535)
        self.paths = {}
        self.bodies = {}
        self.status = {}
        self.unacked = {}  # stream id (0: the connection) -> received bytes not yet given back
        self.ended = set()
        for i, path in enumerate(paths):
            sid = 1 + 2 * i
            self.paths[sid] = path
            self.bodies[sid] = bytearray()
            self.conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", authority),
                                         (":path", path)], end_stream=True)
        self.pending = self.conn.data_to_send()

    def give_back(self, key, limit, stream_id):
        if self.unacked.get(key, 0) >= limit:
            self.conn.increment_flow_control_window(self.unacked[key], stream_id)
            self.unacked[key] = 0

    def on_data(self, data):
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                self.status[event.stream_id] = dict(event.headers).get(b":status", b"?").decode()
            elif isinstance(event, h2.events.DataReceived):
                sid, n = event.stream_id, event.flow_controlled_length
                self.bodies[sid] += event.data
                self.unacked[sid] = self.unacked.get(sid, 0) + n
                self.unacked[0] = self.unacked.get(0, 0) + n
            elif isinstance(event, h2.events.StreamEnded):
                self.ended.add(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                raise RuntimeError("conn %d stream %d reset" % (self.index, event.stream_id))
            elif isinstance(event, h2.events.ConnectionTerminated):
                raise RuntimeError("conn %d GOAWAY %s" % (self.index, event.error_code))
        # Credit only after the whole batch: a stream may have ended further on in it.
        for sid in self.paths:
            if sid not in self.ended:
                self.give_back(sid, self.window, sid)
        self.give_back(0, self.conn_window // 2, None)
        self.pending += self.conn.data_to_send()

    def done(self):
        return len(self.ended) == len(self.paths)


def exchange(sel):
    """Sends and receives what the sockets of the clients registered in `sel` are ready for."""
    for key, events in sel.select(timeout=1):
        c = key.data
        if events & selectors.EVENT_WRITE and c.pending:
            sent = c.sock.send(c.pending)
            c.pending = c.pending[sent:]
        if events & selectors.EVENT_READ and not c.done():
            data = c.sock.recv(262144)
            if not data:
                raise RuntimeError("conn %d closed by the server" % c.index)
            c.on_data(data)
        sel.modify(c.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if c.pending else 0), c)


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    authority, docroot = sys.argv[2], sys.argv[3]
    connections, streams, window = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    files = sys.argv[7:]
    want = {}
    for name in files:
        with open(docroot + "/" + name, "rb") as f:
            want["/" + name] = f.read()
    paths = ["/" + files[i % len(files)] for i in range(streams)]
    sel = selectors.DefaultSelector()
    clients = [Client(i, (host, int(port)), authority, window, paths) for i in range(connections)]
    for c in clients:
        sel.register(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    deadline = time.monotonic() + 60
    while not all(c.done() for c in clients):
        if time.monotonic() > deadline:
            raise RuntimeError("timed out: %s" % [len(c.ended) for c in clients])
        exchange(sel)
    bad = 0
    for c in clients:
        for sid in sorted(c.paths):
            body = bytes(c.bodies[sid])
            ok = c.status.get(sid) == "200" and body == want[c.paths[sid]]
            bad += not ok
            print("STREAM %d %d %s %d %s" % (c.index, sid, c.status.get(sid), len(body), "ok" if ok else "MISMATCH"))
        c.sock.close()
    print("DONE %d" % sum(len(c.ended) for c in clients))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
