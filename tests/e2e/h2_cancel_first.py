"""Asks for the same large answer on three streams of one HTTP/2 connection (prior knowledge),
cancels the first once part of its body has come, and reads on.

    h2_cancel_first.py HOST:PORT AUTHORITY PATH

Prints one line per stream: "STREAM ID BYTES N ENDED" for an answer that came whole,
"STREAM ID BYTES N RESET" for one that was reset (by either side); exits 1 when the connection
ended before every stream was done."""

import socket
import sys

import h2.config
import h2.connection
import h2.events


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    authority, path = sys.argv[2], sys.argv[3]
    sock = socket.create_connection((host, int(port)), timeout=30)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    # Frames of the cancelled stream that were already on their way are dropped unread; a
    # connection window larger than the whole of it keeps them from holding the others back.
    conn.increment_flow_control_window(1 << 30)
    streams = [1, 3, 5]
    for sid in streams:
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", authority), (":path", path)],
                          end_stream=True)
    sock.sendall(conn.data_to_send())
    got = {sid: 0 for sid in streams}
    state = {}
    while len(state) < len(streams):
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.DataReceived):
                got[event.stream_id] += len(event.data)
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                if event.stream_id == 1 and 1 not in state:
                    conn.reset_stream(1, error_code=8)
                    state[1] = "RESET"
            elif isinstance(event, h2.events.StreamEnded):
                state.setdefault(event.stream_id, "ENDED")
            elif isinstance(event, h2.events.StreamReset):
                state.setdefault(event.stream_id, "RESET")
            elif isinstance(event, h2.events.ConnectionTerminated):
                print("GOAWAY", event.error_code)
        sock.sendall(conn.data_to_send())
    for sid in streams:
        print(f"STREAM {sid} BYTES {got[sid]} {state.get(sid, 'OPEN')}")
    sys.exit(0 if len(state) == len(streams) else 1)


if __name__ == "__main__":
    main()
