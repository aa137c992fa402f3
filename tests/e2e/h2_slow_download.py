"""An HTTP/2 client that downloads one answer reading at a steady rate, as a client on a slow
link does, and answers the server's PINGs as it comes to them.

    h2_slow_download.py HOST:PORT AUTHORITY PATH BYTES_PER_SECOND

Its windows are opened wide at the start, so that it sends nothing more than PING
acknowledgements while it reads. Prints "STATUS BODY_BYTES" and "ENDED" when the answer ended
cleanly, or what ended it ("GOAWAY CODE", "CLOSED", "RESET")."""

import socket
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    authority, path, rate = sys.argv[2], sys.argv[3], int(sys.argv[4])
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A fixed receive buffer: what the server sends runs ahead of the reading by a known amount.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 131072)
    sock.settimeout(120)
    sock.connect((host, int(port)))
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
    conn.increment_flow_control_window(2**31 - 1 - 65535)
    conn.send_headers(1, [(":method", "GET"), (":scheme", "http"), (":authority", authority), (":path", path)],
                      end_stream=True)
    sock.sendall(conn.data_to_send())

    status, body, end = "?", 0, None
    start = time.monotonic()
    taken = 0
    while end is None:
        # Never ahead of the rate: at most what the time since the start allows.
        allowed = int(rate * (time.monotonic() - start)) - taken
        if allowed <= 0:
            time.sleep(0.02)
            continue
        try:
            data = sock.recv(min(allowed, 16384))
        except ConnectionResetError:
            end = "RESET"
            break
        if not data:
            end = "CLOSED"
            break
        taken += len(data)
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                status = dict(event.headers).get(":status", "?")
            elif isinstance(event, h2.events.DataReceived):
                body += len(event.data)
            elif isinstance(event, h2.events.StreamEnded):
                end = "ENDED"
            elif isinstance(event, h2.events.StreamReset):
                end = "STREAM_RESET %d" % event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                end = end or "GOAWAY %d" % event.error_code
        pending = conn.data_to_send()
        if pending:
            try:
                sock.sendall(pending)
            except (BrokenPipeError, ConnectionResetError):
                end = end or "RESET"
    print("%s %d" % (status, body))
    print(end)


main()
