"""HTTP/2 clients (python3-h2; over TLS with ALPN when MODE is "tls") that go idle between the
steps of a script, so that the server parks their connections, and check what comes after.

    h2_parked.py PORT MODE CONNECTIONS EVENT_LOG STEP...

Every step runs on each connection in turn:
  get PATH           a GET with header fields the client's compression table keeps (user-agent,
                     cookie, a field of its own, the same on every request); prints "get PATH STATUS
                     LENGTH SUM" (SUM: the body's bytes added up, modulo 1000003)
  upload PATH N      a POST of N bytes (byte i is i % 251), sent as the flow control lets it;
                     prints "upload PATH STATUS BODY"
  park               waits until the event log tells of one more parking for each connection
  ping               a PING; prints "ping answered"
  window N           SETTINGS with an initial window size of N; prints "settings acknowledged"
  hup PID            sends SIGHUP to PID (once, not per connection)
  until FILE         waits until FILE exists (once, not per connection)
  hold               waits until the script is killed (once)
  get-hup PATH PID   a GET on every connection, then SIGHUP to PID, then each answer
  goaway             a GOAWAY of the client, then reads until the server closes; prints "closed"
  drained            reads until the server's GOAWAY and the end of the connection; prints
                     "goaway LAST_STREAM closed"
A connection the server ends unexpectedly prints "ended" and takes no further step.
"""

import os
import signal
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

MOD = 1000003


def parks(log):
    try:
        with open(log) as f:
            return f.read().count("idle connection parked")
    except OSError:
        return 0


class Conn:
    def __init__(self, port, tls):
        s = socket.create_connection(("127.0.0.1", port))
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["h2"])
            s = ctx.wrap_socket(s, server_hostname="s.test")
        s.settimeout(60)
        self.sock, self.tls = s, tls
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.h2.initiate_connection()
        self.flush()
        self.ended = False
        self.goaway = None
        self.closed = False

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def events(self):
        """The next events; [] once the connection ended."""
        try:
            data = self.sock.recv(65536)
        except (ssl.SSLError, OSError):
            data = b""
        if not data:
            self.closed = True
            return []
        evs = self.h2.receive_data(data)
        for e in evs:
            if isinstance(e, h2.events.DataReceived):
                self.h2.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            elif isinstance(e, h2.events.ConnectionTerminated):
                self.goaway = e.last_stream_id
        try:
            self.flush()
        except OSError:
            pass
        return evs

    def headers(self, method, path):
        return [(":method", method), (":scheme", "https" if self.tls else "http"), (":authority", "s.test"),
                (":path", path), ("user-agent", "parked-client/1.0 (a user agent of some length, as browsers send)"),
                ("cookie", "session=0123456789abcdef0123456789abcdef; theme=dark"), ("x-parked-test", "same value")]

    def answer(self, sid, feed=None):
        """(status, body) of stream `sid`; status None when the connection ended first. `feed`
        runs before each read (to send what the flow control lets through)."""
        status, body = None, b""
        while True:
            if feed:
                feed()
            evs = self.events()
            if not evs and self.closed:
                return None, body
            for e in evs:
                if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
                    status = dict(e.headers).get(":status")
                elif isinstance(e, h2.events.DataReceived) and e.stream_id == sid:
                    body += e.data
                elif isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and e.stream_id == sid:
                    return status, body

    def send_get(self, path):
        sid = self.h2.get_next_available_stream_id()
        self.h2.send_headers(sid, self.headers("GET", path), end_stream=True)
        self.flush()
        return sid

    def get(self, path, sid=None):
        if sid is None:
            sid = self.send_get(path)
        status, body = self.answer(sid)
        if status is None:
            return None
        return f"get {path} {status} {len(body)} {sum(body) % MOD}"

    def upload(self, path, n):
        sid = self.h2.get_next_available_stream_id()
        self.h2.send_headers(sid, self.headers("POST", path) + [("content-length", str(n))])
        self.flush()
        data = bytes(i % 251 for i in range(n))
        sent = 0

        def feed():
            nonlocal sent
            while sent < n:
                room = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size, n - sent)
                if room <= 0:
                    break
                self.h2.send_data(sid, data[sent:sent + room], end_stream=sent + room == n)
                sent += room
            self.flush()
        status, body = self.answer(sid, feed)
        if status is None:
            return None
        return f"upload {path} {status} {body.decode(errors='replace')}"

    def wait_for(self, kind, text):
        """`text` once an event of `kind` came; None when the connection ended first."""
        self.flush()
        while True:
            evs = self.events()
            if not evs and self.closed:
                return None
            if any(isinstance(e, kind) for e in evs):
                return text

    def ping(self):
        self.h2.ping(b"parked!!")
        return self.wait_for(h2.events.PingAckReceived, "ping answered")

    def window(self, n):
        self.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: n})
        return self.wait_for(h2.events.SettingsAcknowledged, "settings acknowledged")

    def read_to_end(self):
        while not self.closed:
            self.events()

    def client_goaway(self):
        self.h2.close_connection()
        self.flush()
        self.read_to_end()
        return "closed"

    def drained(self):
        while self.goaway is None and not self.closed:
            self.events()
        last = self.goaway
        self.read_to_end()
        return f"goaway {last} closed"


def main():
    port, tls, count, log = int(sys.argv[1]), sys.argv[2] == "tls", int(sys.argv[3]), sys.argv[4]
    steps = sys.argv[5:]
    conns = [Conn(port, tls) for _ in range(count)]
    base = parks(log)
    parked = 0
    hupped = False

    def hup(pid):
        nonlocal hupped
        if not hupped:
            hupped = True
            os.kill(pid, signal.SIGHUP)

    i = 0
    while i < len(steps):
        step = steps[i]
        args = {"get": 1, "upload": 2, "park": 0, "ping": 0, "window": 1, "hup": 1, "get-hup": 2, "goaway": 0,
                "drained": 0, "until": 1, "hold": 0}[step]
        a = steps[i + 1:i + 1 + args]
        i += 1 + args
        if step == "park":
            parked += count
            limit = time.monotonic() + 60
            while parks(log) - base < parked and time.monotonic() < limit:
                time.sleep(0.05)
            print("parked" if parks(log) - base >= parked else "not parked", flush=True)
            continue
        if step == "hup":
            hup(int(a[0]))
            continue
        if step == "until":
            while not os.path.exists(a[0]):
                time.sleep(0.05)
            continue
        if step == "hold":
            while True:
                time.sleep(1)
        if step == "get-hup":
            sids = [None if c.ended else c.send_get(a[0]) for c in conns]
            hup(int(a[1]))
            for c, sid in zip(conns, sids):
                if sid is not None:
                    out = c.get(a[0], sid)
                    c.ended = out is None
                    print(out or "ended", flush=True)
            continue
        for c in conns:
            if c.ended:
                continue
            if step == "get":
                out = c.get(a[0])
            elif step == "upload":
                out = c.upload(a[0], int(a[1]))
            elif step == "ping":
                out = c.ping()
            elif step == "window":
                out = c.window(int(a[0]))
            elif step == "goaway":
                out = c.client_goaway()
            else:
                out = c.drained()
            if out is None:
                c.ended = True
                out = "ended"
            print(out, flush=True)


main()
