#!/usr/bin/python3
"""A scripted HTTP/2 backend (prior knowledge, plain TCP) for the proxy client tests.

Listens on 127.0.0.1 (an ephemeral port, written to the file given as the first argument), one
thread per connection. Each connection counts its requests. What it answers depends on the path:

  /conn          "conn=N req=M": the connection's number and its request count
  /drop-reused   as /conn on a connection's first request; on a later one it takes the request
                 and closes the connection without a frame for it
  /goaway-reused as /conn on a connection's first request; on a later one it sends GOAWAY
                 naming the streams before it as the last processed, and keeps the connection
                 open (unanswered) until the client closes it
"""
import os
import socket
import sys
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions

lock = threading.Lock()
counter = [0]


def serve(sock, num):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    requests = 0
    last_answered = 0
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for event in conn.receive_data(data):
            if not isinstance(event, h2.events.RequestReceived):
                continue
            requests += 1
            path = dict(event.headers).get(":path", "/")
            if requests > 1 and path == "/drop-reused":
                sock.close()
                return
            if requests > 1 and path == "/goaway-reused":
                conn.close_connection(last_stream_id=last_answered)
                sock.sendall(conn.data_to_send())
                while sock.recv(65536):
                    pass
                return
            body = b"conn=%d req=%d" % (num, requests)
            conn.send_headers(event.stream_id, [(":status", "200"), ("content-length", str(len(body)))])
            conn.send_data(event.stream_id, body, end_stream=True)
            last_answered = event.stream_id
        out = conn.data_to_send()
        if out:
            sock.sendall(out)


def handle(sock, num):
    try:
        serve(sock, num)
    except (OSError, h2.exceptions.ProtocolError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    while True:
        s, _ = srv.accept()
        with lock:
            counter[0] += 1
            num = counter[0]
        threading.Thread(target=handle, args=(s, num), daemon=True).start()


if __name__ == "__main__":
    main()
