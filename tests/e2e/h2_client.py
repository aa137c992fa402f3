"""A bare HTTP/2 client (prior knowledge) that sends header fields of any size: curl and nghttp
refuse to send a header block over 64 KiB themselves.

    h2_client.py HOST:PORT AUTHORITY PATH [NAME:VALUE ...]

Prints "HTTP/2 STATUS", the response fields, an empty line and the body; exits 1 when no
answer came."""

import socket
import sys

import h2.config
import h2.connection
import h2.events


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    authority, path = sys.argv[2], sys.argv[3]
    headers = [(":method", "GET"), (":scheme", "http"), (":authority", authority), (":path", path)]
    for arg in sys.argv[4:]:
        name, value = arg.split(":", 1)
        headers.append((name.strip().lower(), value.strip()))
    sock = socket.create_connection((host, int(port)), timeout=30)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    conn.send_headers(1, headers, end_stream=True)
    sock.sendall(conn.data_to_send())
    status, fields, body, done = None, [], b"", False
    while not done:
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                for name, value in event.headers:
                    if name == ":status":
                        status = value
                    else:
                        fields.append((name, value))
            elif isinstance(event, h2.events.DataReceived):
                body += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset,
                                    h2.events.ConnectionTerminated)):
                done = True
        sock.sendall(conn.data_to_send())
    if status is None:
        print("no answer", file=sys.stderr)
        sys.exit(1)
    out = ["HTTP/2 %s" % status] + ["%s: %s" % f for f in fields] + [""]
    sys.stdout.write("\r\n".join(out) + "\r\n")
    sys.stdout.flush()
    sys.stdout.buffer.write(body)


main()
