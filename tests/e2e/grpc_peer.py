#!/usr/bin/python3
"""A gRPC server and client for the proxy tests, with raw bytes as messages (no generated code).

  grpc_peer.py server PORT_FILE        serves test.Echo on 127.0.0.1 (ephemeral port)
  grpc_peer.py client HOST:PORT CALL   makes one call and prints what came back

Calls: unary, server_stream, client_stream, bidi, fail, gives_up (a call the server answers only
after 4 s, given up after 1 s). The client prints one line per message received, then
"status CODE" and each trailer as "trailer NAME=VALUE".
"""
import concurrent.futures
import os
import sys
import time

import grpc


def unary(request, context):
    context.set_trailing_metadata((("x-served-by", "grpc-peer"),))
    return b"echo:" + request


def server_stream(request, context):
    for i in range(int(request or b"3")):
        yield b"item%d" % i


def client_stream(requests, context):
    parts = [r for r in requests]
    return b"got:%d:%s" % (len(parts), b"".join(parts))


def bidi(requests, context):
    for r in requests:
        yield b"re:" + r


def slow(request, context):
    time.sleep(4)
    return b"late"


def fail(request, context):
    context.abort(grpc.StatusCode.NOT_FOUND, "nothing here")


def serve(port_file):
    handlers = {
        "Unary": grpc.unary_unary_rpc_method_handler(unary),
        "ServerStream": grpc.unary_stream_rpc_method_handler(server_stream),
        "ClientStream": grpc.stream_unary_rpc_method_handler(client_stream),
        "Bidi": grpc.stream_stream_rpc_method_handler(bidi),
        "Fail": grpc.unary_unary_rpc_method_handler(fail),
        "Slow": grpc.unary_unary_rpc_method_handler(slow),
    }
    server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("test.Echo", handlers),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)
    server.wait_for_termination()


def report(messages, call):
    for m in messages:
        print(m.decode())
    print("status %s" % call.code().name)
    for k, v in call.trailing_metadata() or ():
        print("trailer %s=%s" % (k, v))


def client(target, which):
    channel = grpc.insecure_channel(target)
    try:
        if which == "unary":
            reply, call = channel.unary_unary("/test.Echo/Unary").with_call(b"hi", timeout=60)
            report([reply], call)
        elif which == "server_stream":
            call = channel.unary_stream("/test.Echo/ServerStream")(b"4", timeout=60)
            report(list(call), call)
        elif which == "client_stream":
            reply, call = channel.stream_unary("/test.Echo/ClientStream").with_call(
                iter([b"a", b"bb", b"ccc"]), timeout=60)
            report([reply], call)
        elif which == "bidi":
            # Each message waits for the reply to the one before: the request body stays open
            # while replies flow back.
            import queue
            outbox = queue.Queue()
            outbox.put(b"one")

            def messages():
                while True:
                    m = outbox.get()
                    if m is None:
                        return
                    yield m

            call = channel.stream_stream("/test.Echo/Bidi")(messages(), timeout=60)
            got = []
            for reply in call:
                got.append(reply)
                outbox.put(b"two" if len(got) == 1 else None)
            report(got, call)
        elif which in ("fail", "gives_up"):
            method, timeout = ("Fail", 60) if which == "fail" else ("Slow", 1)
            try:
                channel.unary_unary("/test.Echo/" + method).with_call(b"x", timeout=timeout)
                print("status OK")
            except grpc.RpcError as e:
                print("status %s" % e.code().name)
                print("details %s" % e.details())
    except grpc.RpcError as e:
        print("rpc error %s %s" % (e.code().name, e.details()))
        sys.exit(1)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        serve(sys.argv[2])
    else:
        client(sys.argv[2], sys.argv[3])
