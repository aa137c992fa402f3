"""An HTTP/2 client that commits a connection error while the server's answer to its first
request still sits unread in the server's send buffer, and goes on sending after the error, as
a client whose writes are in flight does. It then reads everything the server sent and prints
what it saw:

    h2_goaway_linger.py HOST:PORT PATH

    HEADERS 1 STATUS      the answer to the request began
    GOAWAY CODE           each GOAWAY frame
    CLOSED                the server ended the connection cleanly
    RESET                 the server reset the connection
"""

import socket
import struct
import sys

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS, GOAWAY = 0, 1, 4, 7
END_STREAM, END_HEADERS = 0x1, 0x4
CODES = ["NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
         "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL", "COMPRESSION_ERROR",
         "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"]


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", ftype, flags, stream) + payload


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    path = sys.argv[2]
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small window of our own: most of the answer stays in the server's send buffer.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(60)
    sock.connect((host, int(port)))
    block = hpack.Encoder().encode([(":method", "GET"), (":scheme", "http"), (":path", path),
                                    (":authority", "s.test")])
    sock.sendall(PREFACE + frame(SETTINGS, 0, 0) + frame(HEADERS, END_STREAM | END_HEADERS, 1, block))

    events = []
    buf = b""

    def parse():
        nonlocal buf
        while len(buf) >= 9:
            length = struct.unpack(">I", b"\0" + buf[:3])[0]
            if len(buf) < 9 + length:
                return
            ftype, _flags, stream = struct.unpack(">BBI", buf[3:9])
            payload = buf[9:9 + length]
            buf = buf[9 + length:]
            if ftype == HEADERS:
                status = dict(hpack.Decoder().decode(payload)).get(":status", "?")
                events.append("HEADERS %d %s" % (stream & 0x7FFFFFFF, status))
            elif ftype == GOAWAY:
                code = struct.unpack(">I", payload[4:8])[0]
                events.append("GOAWAY " + (CODES[code] if code < len(CODES) else str(code)))

    # Until the answer has begun: it is under way, its rest held back by our window.
    while not any(e.startswith("HEADERS") for e in events):
        data = sock.recv(1024)
        if not data:
            events.append("CLOSED")
            print("\n".join(events))
            return
        buf += data
        parse()

    # DATA on a stream never opened: a connection error. Then more bytes, as a client whose
    # writes were already on their way.
    try:
        sock.sendall(frame(DATA, 0, 3, b"x"))
        sock.sendall(frame(0x42, 0, 0, b"\0" * 16000) * 32)
    except (ConnectionResetError, BrokenPipeError):
        pass
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                events.append("CLOSED")
                break
            buf += data
            parse()
    except ConnectionResetError:
        events.append("RESET")
    except socket.timeout:
        events.append("TIMEOUT")
    print("\n".join(events))


main()
