"""On one HTTP/2 connection (prior knowledge): a proxied answer held back by its backend beside
static answers that are ready at once, and a stream reset by the client in the same write as its
request.

    h2_mixed_roads.py HOST:PORT AUTHORITY HELD_PATH READY_FILE [then-request]

Stream 1 asks for HELD_PATH (the backend holds the rest of it back until the test lets it go);
streams 3 and 7 ask for /index.html, stream 5 for /reset.html and is reset at once. Once
streams 3 and 7 have ended, writes "HELD 1 ENDED" or "HELD 1 OPEN" and creates READY_FILE;
then reads until stream 1 is done. With "then-request", asks for /index.html once more on
stream 9 afterwards. Prints "STREAM ID STATUS BYTES N ENDED|RESET|OPEN" per stream (not for 5),
and "GOAWAY CODE" when the server sent one; exits 1 when the connection ended early."""

import socket
import sys

import h2.config
import h2.connection
import h2.events


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    authority, held_path, ready_file = sys.argv[2], sys.argv[3], sys.argv[4]
    then_request = len(sys.argv) > 5 and sys.argv[5] == "then-request"
    sock = socket.create_connection((host, int(port)), timeout=60)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    conn.increment_flow_control_window(1 << 30)

    def ask(sid, path):
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", authority), (":path", path)],
                          end_stream=True)

    ask(1, held_path)
    ask(3, "/index.html")
    ask(5, "/reset.html")
    conn.reset_stream(5, error_code=8)
    ask(7, "/index.html")
    sock.sendall(conn.data_to_send())

    status, got, state = {}, {}, {}
    wanted = [1, 3, 7]
    released = False

    def pump():
        data = sock.recv(65536)
        if not data:
            return False
        for event in conn.receive_data(data):
            sid = getattr(event, "stream_id", None)
            if sid == 5:
                continue
            if isinstance(event, h2.events.ResponseReceived):
                status[sid] = dict(event.headers).get(":status")
            elif isinstance(event, h2.events.DataReceived):
                got[sid] = got.get(sid, 0) + len(event.data)
                conn.acknowledge_received_data(event.flow_controlled_length, sid)
            elif isinstance(event, h2.events.StreamEnded):
                state.setdefault(sid, "ENDED")
            elif isinstance(event, h2.events.StreamReset):
                state.setdefault(sid, "RESET")
            elif isinstance(event, h2.events.ConnectionTerminated):
                print("GOAWAY", int(event.error_code))
        sock.sendall(conn.data_to_send())
        return True

    ok = True
    while ok and not all(s in state for s in wanted):
        if not released and 3 in state and 7 in state:
            print("HELD 1", state.get(1, "OPEN"), flush=True)
            open(ready_file, "w").close()
            released = True
        ok = pump()
    if ok and not released:
        print("HELD 1", state.get(1, "OPEN"), flush=True)
        open(ready_file, "w").close()
    if ok and then_request:
        ask(9, "/index.html")
        sock.sendall(conn.data_to_send())
        wanted.append(9)
        while ok and 9 not in state:
            ok = pump()
    for sid in wanted:
        print(f"STREAM {sid} {status.get(sid, '-')} BYTES {got.get(sid, 0)} {state.get(sid, 'OPEN')}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
