#!/usr/bin/python3
"""Layer-4 TCP forwarding: kirvo against nginx's stream module and haproxy in TCP mode, all in
front of the same upstream on loopback. Run through `bench/run l4` (a private namespace).

Cases: 1 GiB sent through the proxy to a sink, 1 GiB read through it from a source, and many
short connections (connect, one byte each way, close) from several client processes. Each proxy
runs one worker with one thread, pinned to the first CPU; the upstream and the clients run on
the others. haproxy splices (moves bytes between the sockets inside the kernel); kirvo and nginx
copy them through user space.
"""
import multiprocessing
import os
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import Cpus, Kirvo, children, comm, log, preexec, write  # noqa: E402

UPSTREAM = 9100
PORTS = {"kirvo": 9001, "nginx": 9002, "haproxy": 9003}
CHUNK = 1 << 20


def env_int(name, default):
    return int(os.environ.get(name, default))


# ---------------------------------------------------------------- the upstream

def upstream_main(cpus):
    """Port UPSTREAM: a connection starting with b"S" is a sink (reads to the end, answers with
    the count), b"D" + 8-byte size is a source (sends that many bytes, then closes), anything
    else is echoed byte for byte until the end. Echo connections stay in one non-blocking loop
    (a thread each would make the upstream, not the proxy, the limit of the short-connection
    case); sinks and sources get a thread each."""
    os.sched_setaffinity(0, cpus)
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", UPSTREAM))
    srv.listen(4096)
    srv.setblocking(False)
    block = b"\x5a" * CHUNK

    def bulk(c, first):
        with c:
            if first[:1] == b"S":
                total, buf = len(first) - 1, bytearray(CHUNK)
                while True:
                    n = c.recv_into(buf)
                    if not n:
                        break
                    total += n
                c.sendall(str(total).encode())
            else:
                while len(first) < 9:
                    more = c.recv(9 - len(first))
                    if not more:
                        return
                    first += more
                left = int.from_bytes(first[1:9], "big")
                view = memoryview(block)
                while left:
                    n = c.send(view[:min(left, CHUNK)])
                    left -= n

    sel = selectors.DefaultSelector()
    sel.register(srv, selectors.EVENT_READ)
    fresh = set()
    while True:
        for key, _ in sel.select():
            if key.fileobj is srv:
                while True:
                    try:
                        c, _ = srv.accept()
                    except BlockingIOError:
                        break
                    c.setblocking(False)
                    sel.register(c, selectors.EVENT_READ)
                    fresh.add(c)
                continue
            c = key.fileobj
            try:
                data = c.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            first = c in fresh
            fresh.discard(c)
            if first and data[:1] in (b"S", b"D"):
                sel.unregister(c)
                c.setblocking(True)
                threading.Thread(target=bulk, args=(c, data), daemon=True).start()
            elif not data:
                sel.unregister(c)
                c.close()
            else:
                c.setblocking(True)
                c.sendall(data)
                c.setblocking(False)


# ---------------------------------------------------------------- proxies

class Proxy:
    def __init__(self, scratch, kirvo_bin):
        self.dir = os.path.join(scratch, self.name)
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o755)
        self.kirvo_bin = kirvo_bin
        self.port = PORTS[self.name]
        self.proc = None

    def start(self, cpus):
        argv = self.configure()
        self.out = open(os.path.join(self.dir, "stdout.log"), "ab")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
                                     preexec_fn=preexec(cpus, -10))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.proc.returncode}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as c:
                    c.sendall(b"ping")
                    if c.recv(4) == b"ping":
                        return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError(f"{self.name} does not forward on port {self.port}")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.out.close()
            self.proc = None


class KirvoProxy(Proxy):
    name = "kirvo"

    def configure(self):
        Kirvo.install_pages()
        write("/etc/kirvo/kirvo.conf", "worker_processes 1;\nuser nobody nogroup;\nlog_level warn;\n")
        write("/etc/kirvo/l4-proxies/bench.conf",
              f"server {{\n    listen {self.port};\n    proxy_pass 127.0.0.1:{UPSTREAM};\n}}\n")
        return [self.kirvo_bin]


class NginxProxy(Proxy):
    name = "nginx"

    def configure(self):
        d = self.dir
        conf = os.path.join(d, "nginx.conf")
        write(conf, f"""load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 1;
user nobody nogroup;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
worker_rlimit_nofile 65536;
events {{
    worker_connections 65536;
}}
stream {{
    server {{
        listen {self.port};
        proxy_pass 127.0.0.1:{UPSTREAM};
        proxy_half_close on;
    }}
}}
""")
        return ["nginx", "-p", d + "/", "-e", f"{d}/error.log", "-c", conf, "-g", "daemon off;"]


class HaproxyProxy(Proxy):
    name = "haproxy"

    def configure(self):
        conf = os.path.join(self.dir, "haproxy.cfg")
        # haproxy refuses to start when it cannot raise its descriptor limit to twice maxconn.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        maxconn = 60000 if hard == resource.RLIM_INFINITY else min(60000, (hard - 100) // 2)
        write(conf, f"""global
    maxconn {maxconn}
    nbthread 1
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend l4
    bind 127.0.0.1:{self.port}
    default_backend up
backend up
    server up 127.0.0.1:{UPSTREAM}
""")
        return ["haproxy", "-db", "-f", conf]


PROXIES = {"kirvo": KirvoProxy, "nginx": NginxProxy, "haproxy": HaproxyProxy}


# ---------------------------------------------------------------- cases

def upload(port, size):
    """Seconds to push `size` bytes through to the sink (until its count came back)."""
    block = memoryview(b"\xa5" * CHUNK)
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(b"S")
        left = size
        while left:
            left -= c.send(block[:min(left, CHUNK)])
        c.shutdown(socket.SHUT_WR)
        answer = b""
        while True:
            data = c.recv(64)
            if not data:
                break
            answer += data
    elapsed = time.monotonic() - start
    if answer != str(size).encode():
        raise RuntimeError(f"sink counted {answer!r}, sent {size}")
    return elapsed


def download(port, size):
    buf = bytearray(CHUNK)
    start = time.monotonic()
    got = 0
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(b"D" + size.to_bytes(8, "big"))
        while True:
            n = c.recv_into(buf)
            if not n:
                break
            got += n
    elapsed = time.monotonic() - start
    if got != size:
        raise RuntimeError(f"received {got} of {size} bytes")
    return elapsed


def short_connections_worker(port, seconds, cpus, out):
    os.sched_setaffinity(0, cpus)
    done = errors = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                c.sendall(b"x")
                if c.recv(1) == b"x":
                    done += 1
                else:
                    errors += 1
        except OSError:
            errors += 1
    out.put((done, errors))


def short_connections(port, seconds, clients, cpus):
    q = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=short_connections_worker, args=(port, seconds, cpus, q))
             for _ in range(clients)]
    for p in procs:
        p.start()
    results = [q.get() for _ in procs]
    for p in procs:
        p.join()
    return sum(r[0] for r in results) / seconds, sum(r[1] for r in results)


# ---------------------------------------------------------------- main

def main():
    scratch = os.environ.get("KIRVO_NS_SCRATCH", "/tmp")
    kirvo_bin = os.environ.get("KIRVO_BIN")
    if not kirvo_bin:
        sys.exit("l4: KIRVO_BIN is not set (run through bench/run l4)")
    size = env_int("BENCH_L4_BYTES", 1 << 30)
    seconds = env_int("BENCH_L4_SECONDS", 10)
    rounds = env_int("BENCH_ROUNDS", 3)
    clients = env_int("BENCH_L4_CLIENTS", 4)
    names = os.environ.get("BENCH_SERVERS", "kirvo nginx haproxy").split()
    names = [n for n in names if n in PROXIES]
    cpus = Cpus(True)
    proxy_cpus, load_cpus = cpus.server(1), cpus.load(1)
    # The upstream and the clients inherit this: on a machine shared with builds they must not
    # be what limits the figures.
    os.setpriority(os.PRIO_PROCESS, 0, -10)

    up = multiprocessing.Process(target=upstream_main, args=(load_cpus,), daemon=True)
    up.start()
    time.sleep(0.5)
    log(f"l4: {size} bytes per transfer, {seconds}s of short connections from {clients} clients, "
        f"{rounds} rounds; proxies on CPU {sorted(proxy_cpus)}, upstream and clients on {sorted(load_cpus)}")

    results = {n: {"upload": [], "download": [], "conns": [], "errors": 0} for n in names}
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            proxy = PROXIES[name](scratch, kirvo_bin)
            proxy.start(proxy_cpus)
            try:
                results[name]["upload"].append(size / upload(proxy.port, size))
                results[name]["download"].append(size / download(proxy.port, size))
                rate, errors = short_connections(proxy.port, seconds, clients, load_cpus)
                results[name]["conns"].append(rate)
                results[name]["errors"] += errors
            finally:
                proxy.stop()
            log(f"round {r + 1} {name}: upload {results[name]['upload'][-1] / 1e6:.0f} MB/s, "
                f"download {results[name]['download'][-1] / 1e6:.0f} MB/s, "
                f"{results[name]['conns'][-1]:.0f} connections/s")
    up.terminate()

    def med(name, key):
        return statistics.median(results[name][key]) if name in results and results[name][key] else None

    def ratio(a, b):
        return f"{a / b:.2f}" if a and b else "-"

    log("\n| case | " + " | ".join(names) + " | kirvo/nginx | kirvo/haproxy |")
    log("|---|" + "---:|" * (len(names) + 2))
    for key, label, scale, unit in (("upload", "1 GiB through to a sink", 1e6, " MB/s"),
                                    ("download", "1 GiB back from a source", 1e6, " MB/s"),
                                    ("conns", "short connections per second", 1, "")):
        cells = [f"{med(n, key) / scale:,.0f}{unit}" for n in names]
        k = med("kirvo", key)
        log(f"| {label} | " + " | ".join(cells) +
            f" | {ratio(k, med('nginx', key))} | {ratio(k, med('haproxy', key))} |")
    for n in names:
        if results[n]["errors"]:
            log(f"problem: {n}: {results[n]['errors']} short connections failed")


if __name__ == "__main__":
    main()
