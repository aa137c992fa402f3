"""Speaks HTTP/2 frame by frame to a server, valid or not, and prints what came back.

    h2_frames.py HOST:PORT [--tls] CASE

Every case opens a connection (with the preface and an empty SETTINGS frame unless it says
otherwise), sends its frames and reads until the connection ends, a response arrives (cases
that wait for one), or two PINGs sent one after the other have been acknowledged (so that
every frame the server sent in answer to the case's frames has arrived). One line per event
that matters:

    RESPONSE STREAM STATUS     a response head
    RST_STREAM STREAM CODE     a stream error
    GOAWAY CODE                a connection error (or a graceful end)
    SETTINGS_ACK               only for the cases that test the acknowledgement
    CLOSED                     the server ended the connection (EOF or reset)
    OPEN                       the connection was still open after the PINGs

Flood cases send without reading, as a client that never reads would."""

import socket
import ssl
import struct
import sys

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
CODES = ["NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
         "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL", "COMPRESSION_ERROR",
         "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"]


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", ftype, flags, stream) + payload


def settings(*pairs, flags=0, stream=0):
    return frame(SETTINGS, flags, stream, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def rst(stream, code=8):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def ping(data=b"probe-00", flags=0):
    return frame(PING, flags, 0, data)


class Blocks:
    """Header blocks of one connection (one HPACK encoder state)."""

    def __init__(self):
        self.enc = hpack.Encoder()

    def request(self, method="GET", path="/", extra=()):
        return self.enc.encode([(":method", method), (":scheme", "http"), (":path", path),
                                (":authority", "s.test")] + list(extra))

    def headers(self, stream, flags=END_STREAM | END_HEADERS, **kw):
        return frame(HEADERS, flags, stream, self.request(**kw))


def case_frames(name):
    """(frames to send, wait for a response, send the preface, flood)"""
    b = Blocks()
    post1 = lambda: b.headers(1, flags=END_HEADERS, method="POST", path="/")
    table = {
        # Stream states.
        "data_on_idle_stream": lambda: [frame(DATA, END_STREAM, 1, b"x")],
        "headers_on_even_stream": lambda: [b.headers(2)],
        "lower_stream_id_after_higher": lambda: [b.headers(5), b.headers(3)],
        "data_after_end_stream": lambda: [post1(), frame(DATA, END_STREAM, 1, b"x"), frame(DATA, 0, 1, b"y")],
        "headers_after_reset": lambda: [post1(), rst(1), b.headers(1)],
        "rst_stream_on_idle_stream": lambda: [rst(1)],
        "rst_stream_wrong_length": lambda: [post1(), frame(RST_STREAM, 0, 1, b"\0\0\0\0\0")],
        # Flow control.
        "connection_window_overflow": lambda: [window_update(0, 0x7FFFFFFF)],
        "stream_window_overflow": lambda: [post1(), window_update(1, 0x7FFFFFFF)],
        "zero_window_increment_connection": lambda: [window_update(0, 0)],
        "zero_window_increment_stream": lambda: [post1(), window_update(1, 0)],
        "data_beyond_window": lambda: [post1()] + [frame(DATA, 0, 1, b"d" * 16384)] * 5,
        "initial_window_too_large": lambda: [settings((0x4, 0x80000000))],
        # Header compression.
        "hpack_index_out_of_range": lambda: [frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\x82\x84\x86\xbf\x7f")],
        "hpack_index_zero": lambda: [frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\x80")],
        "hpack_table_size_update_too_large": lambda: [
            frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\x3f\xe2\x1f" + b.request())],
        "hpack_huffman_eos": lambda: [
            frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\x82\x84\x86\x41\x84\xff\xff\xff\xff")],
        # CONTINUATION (the cases that split one block are below).
        "continuation_interleaved": lambda: [frame(HEADERS, END_STREAM, 1, b.request()[:3]), b.headers(3)],
        "continuation_without_headers": lambda: [frame(CONTINUATION, END_HEADERS, 1, b.request())],
        # SETTINGS.
        "settings_ack_with_payload": lambda: [settings((0x3, 100), flags=ACK)],
        "settings_bad_length": lambda: [frame(SETTINGS, 0, 0, b"\0\x03\0\0\0\x64\0")],
        "settings_on_stream": lambda: [settings((0x3, 100), stream=1)],
        "settings_enable_push_invalid": lambda: [settings((0x2, 2))],
        "settings_max_frame_size_too_small": lambda: [settings((0x5, 16383))],
        "settings_max_frame_size_too_large": lambda: [settings((0x5, 16777216))],
        "settings_unknown_id_ignored": lambda: [settings((0xFF, 1))],
        "settings_acknowledged": lambda: [settings((0x3, 100))],
        # Other frames.
        "ping_wrong_length": lambda: [frame(PING, 0, 0, b"short")],
        "ping_on_stream": lambda: [frame(PING, 0, 1, b"12345678")],
        "goaway_on_stream": lambda: [frame(GOAWAY, 0, 1, struct.pack(">II", 0, 0))],
        "push_promise_from_client": lambda: [frame(PUSH_PROMISE, END_HEADERS, 1, struct.pack(">I", 2) + b.request())],
        "oversized_frame": lambda: [frame(DATA, 0, 1, b"x" * 16385)],
        "unknown_frame_type_ignored": lambda: [frame(0x42, 0, 0, b"ignored")],
    }
    if name == "continuation_completes_headers":
        block = b.request()
        return [frame(HEADERS, END_STREAM, 1, block[:2]), frame(CONTINUATION, 0, 1, block[2:4]),
                frame(CONTINUATION, END_HEADERS, 1, block[4:])], True, True, False
    if name == "continuation_on_other_stream":
        block = b.request()
        return [frame(HEADERS, END_STREAM, 1, block[:2]), frame(CONTINUATION, END_HEADERS, 3, block[2:])], \
            False, True, False
    if name in table:
        return table[name](), False, True, False
    # Hostile clients.
    if name == "rapid_reset":
        out = []
        for i in range(5000):
            out += [b.headers(2 * i + 1), rst(2 * i + 1)]
        return out, False, True, False
    if name == "continuation_flood":
        block = b.request()
        out = [frame(HEADERS, END_STREAM, 1, block)]
        filler = hpack.Encoder()
        for i in range(20000):
            out.append(frame(CONTINUATION, 0, 1, filler.encode([("x-f%d" % i, "v")])))
        return out, False, True, False
    if name == "settings_flood":
        return [settings((0x3, 100))] * 1000000, False, True, True
    if name == "ping_flood":
        return [ping()] * 1000000, False, True, True
    if name == "hpack_bomb":
        # One 4000-octet entry in the dynamic table (it fits the default 4096), then blocks of
        # one-octet references to it: each decodes to over 60 MB.
        out = []
        for i in range(8):
            # Static-table references only, so that the entry added below is index 62.
            block = b"\x82\x86\x84\x01\x06s.test"
            if i == 0:
                block += b"\x40\x06x-bomb\x7f\xa1\x1e" + b"b" * 4000
            block += b"\xbe" * (16000 - len(block))
            out.append(frame(HEADERS, END_STREAM | END_HEADERS, 2 * i + 1, block))
        return out, False, True, False
    if name == "bad_preface":
        return [b"INVALID CONNECTION PREFACE\r\n\r\n"], False, False, False
    raise SystemExit("unknown case " + name)


def main():
    args = [a for a in sys.argv[1:] if a != "--tls"]
    tls = "--tls" in sys.argv[1:]
    host, port = args[0].rsplit(":", 1)
    name = args[1]
    frames, wait_response, preface, flood = case_frames(name)

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if flood:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(60)
    sock.connect((host, int(port)))
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        sock = ctx.wrap_socket(sock, server_hostname="s.test")
    events = []
    try:
        # The first PING goes in the same write as the case's frames: the server reads them at
        # once, and has no unread bytes that would turn its close into a reset.
        pings_left = 2 if preface and not flood else 0
        out = (PREFACE + settings() if preface else b"") + b"".join(frames)
        sock.sendall(out + (ping(b"probe-01") if pings_left else b""))
        buf = b""
        ended = False
        while not ended:
            data = sock.recv(65536)
            if not data:
                events.append("CLOSED")
                break
            buf += data
            while len(buf) >= 9:
                length = struct.unpack(">I", b"\0" + buf[:3])[0]
                if len(buf) < 9 + length:
                    break
                ftype, flags, stream = struct.unpack(">BBI", buf[3:9])
                stream &= 0x7FFFFFFF
                payload = buf[9:9 + length]
                buf = buf[9 + length:]
                if ftype == GOAWAY:
                    code = struct.unpack(">I", payload[4:8])[0]
                    events.append("GOAWAY " + (CODES[code] if code < len(CODES) else str(code)))
                elif ftype == RST_STREAM:
                    code = struct.unpack(">I", payload[:4])[0]
                    events.append("RST_STREAM %d %s" % (stream, CODES[code] if code < len(CODES) else code))
                elif ftype == HEADERS and not wait_response:
                    pass
                elif ftype == HEADERS:
                    dec = hpack.Decoder()
                    try:
                        status = dict(dec.decode(payload)).get(":status", "?")
                    except Exception:
                        status = "?"
                    events.append("RESPONSE %d %s" % (stream, status))
                    ended = True
                elif ftype == SETTINGS and flags & ACK and name == "settings_acknowledged":
                    events.append("SETTINGS_ACK")
                elif ftype == PING and flags & ACK and not flood and not wait_response:
                    pings_left -= 1
                    if pings_left == 0:
                        events.append("OPEN")
                        ended = True
                    else:
                        sock.sendall(ping(b"probe-02"))
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError, ssl.SSLEOFError):
        events.append("CLOSED")
    except socket.timeout:
        events.append("TIMEOUT")
    print("\n".join(events))


main()
