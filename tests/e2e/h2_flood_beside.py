"""One HTTP/2 connection (prior knowledge) asks for many large files at once; once the first of
those bytes arrived, a second connection asks for one small file. Both are read from one thread
as fast as they come. Reports how much of the flood had arrived when the single answer ended:

    h2_flood_beside.py HOST:PORT AUTHORITY DOCROOT STREAMS LARGE SMALL

prints "SINGLE ok|MISMATCH FLOOD_BYTES_THEN n OF total" and, once the flood is over too,
"FLOOD ok|MISMATCH"; exits 1 on a wrong body, a reset, a GOAWAY or a hang-up."""

import selectors
import sys
import time

from h2_many_large import Client, exchange


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    addr = (host, int(port))
    authority, docroot, streams, large, small = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]
    with open(docroot + "/" + large, "rb") as f:
        large_body = f.read()
    with open(docroot + "/" + small, "rb") as f:
        small_body = f.read()
    window = 1 << 24
    flood = Client(0, addr, authority, window, ["/" + large] * streams)
    single = None
    flood_then = None
    sel = selectors.DefaultSelector()
    sel.register(flood.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, flood)
    deadline = time.monotonic() + 60
    while not (flood.done() and single and single.done()):
        if time.monotonic() > deadline:
            raise RuntimeError("timed out")
        exchange(sel)
        received = sum(len(b) for b in flood.bodies.values())
        if single is None and received > 0:
            single = Client(1, addr, authority, window, ["/" + small])
            sel.register(single.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, single)
        if single is not None and flood_then is None and single.done():
            flood_then = received
            ok = single.status.get(1) == "200" and bytes(single.bodies[1]) == small_body
            print("SINGLE %s FLOOD_BYTES_THEN %d OF %d" % ("ok" if ok else "MISMATCH", received,
                                                           streams * len(large_body)), flush=True)
    ok = all(flood.status.get(sid) == "200" and bytes(body) == large_body for sid, body in flood.bodies.items())
    print("FLOOD %s" % ("ok" if ok else "MISMATCH"))
    sys.exit(0 if ok else 1)


main()
