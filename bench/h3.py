#!/usr/bin/python3
"""HTTP/3: kirvo against gtlsserver serving the same files, and against kirvo's own HTTP/2 over
TLS. Run through `bench/run h3` (a private namespace).

Cases: 612 B and 64 KiB files. Load: bench/h3load (built by bench/run) with BENCH_H3_CLIENTS
connections of BENCH_H3_STREAMS requests in flight each over BENCH_H3_THREADS threads, for
BENCH_H3_SECONDS; the HTTP/2 figure is h2load with the same connections, streams and threads.
Then a bulk download: BENCH_H3_DOWNLOADS (default 10) downloads of a 100 MiB file one after the
other on one connection, one stream at a time, over HTTP/3 and over HTTP/2 over TLS; the rate is
the file's bytes over the run's time.
With BENCH_STRACE_SECONDS (default 5) the system calls of kirvo's worker are counted during a
separate HTTP/3 run and divided by the requests answered in it.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import LARGE_SIZE, SMALL_SIZE, Cpus, Kirvo, children, comm, log, preexec, write  # noqa: E402

KIRVO_PORT = 8443
GTLS_PORT = 8444
FILES = {"612 B": "index.html", "64 KiB": "64k.bin"}
DOWNLOAD = "100m.bin"
DOWNLOAD_SIZE = 100 * 1024 * 1024
# The client's windows for the download: a browser's (6 MiB a stream, 15 MiB the connection).
DOWNLOAD_WINDOWS = ("-w", str(6 << 20), "-W", str(15 << 20))


def env_int(name, default):
    return int(os.environ.get(name, default))


class Setup:
    def __init__(self, scratch):
        self.scratch = scratch
        self.docroot = os.path.join(scratch, "www-h3")
        os.makedirs(self.docroot, exist_ok=True)
        os.chmod(self.docroot, 0o755)
        write(os.path.join(self.docroot, "index.html"), "x" * (SMALL_SIZE - 1) + "\n")
        with open(os.path.join(self.docroot, "64k.bin"), "wb") as f:
            f.write(bytes(i % 251 for i in range(LARGE_SIZE)))
        os.chmod(os.path.join(self.docroot, "64k.bin"), 0o644)
        with open(os.path.join(self.docroot, DOWNLOAD), "wb") as f:
            block = bytes(i % 251 for i in range(1 << 20))
            for _ in range(DOWNLOAD_SIZE >> 20):
                f.write(block)
        os.chmod(os.path.join(self.docroot, DOWNLOAD), 0o644)
        tls = os.path.join(scratch, "tls-h3")
        os.makedirs(tls, exist_ok=True)
        self.cert, self.key = os.path.join(tls, "cert.pem"), os.path.join(tls, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=bench",
                        "-addext", "subjectAltName=DNS:bench"], check=True, capture_output=True)
        with open("/etc/hosts", "a") as f:
            f.write("127.0.0.1 bench\n")


def start_kirvo(setup, kirvo_bin, cpus):
    Kirvo.install_pages()
    write("/etc/kirvo/kirvo.conf", "worker_processes 1;\nuser nobody nogroup;\nlog_level warn;\n")
    write("/etc/kirvo/sites-enabled/h3.conf",
          f"server {{\n    listen {KIRVO_PORT} ssl http2 http3;\n    server_name bench;\n"
          f"    ssl_certificate {setup.cert};\n    ssl_certificate_key {setup.key};\n"
          f"    root {setup.docroot};\n    keepalive_timeout 60s;\n    location / {{\n    }}\n}}\n")
    return start_answering([kirvo_bin], KIRVO_PORT, cpus)


def start_gtlsserver(setup, cpus):
    return start_answering(["gtlsserver", "-q", "-d", setup.docroot, "127.0.0.1", str(GTLS_PORT), setup.key,
                            setup.cert], GTLS_PORT, cpus)


def start_answering(argv, port, cpus):
    """Starts a server and waits until it answers over HTTP/3 on `port`."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=preexec(cpus, -10))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if fetch_once(port, "index.html"):
            return proc
        time.sleep(0.2)
    proc.terminate()
    raise RuntimeError(f"{argv[0]} does not answer over HTTP/3 on port {port}")


def client_argv(port, path, streams, download=None):
    argv = ["gtlsclient", "-q", "--exit-on-all-streams-close", "--no-quic-dump", "--no-http-dump", "--timeout=10s",
            "-n", str(streams)]
    if download:
        argv.append("--download=" + download)
    return argv + ["127.0.0.1", str(port), f"https://bench:{port}/{path}"]


def fetch_once(port, path):
    with tempfile.TemporaryDirectory() as d:
        r = subprocess.run(client_argv(port, path, 1, d), capture_output=True, timeout=30)
        want = os.path.getsize(os.path.join(SETUP.docroot, path))
        got = os.path.join(d, path)
        return r.returncode == 0 and os.path.exists(got) and os.path.getsize(got) == want


def h3_load(port, path, seconds, clients, streams, threads, cpus):
    """h3load with `clients` connections of `streams` requests in flight; (req/s, p99 ms, failed requests)."""
    r = subprocess.run([H3LOAD, *H3LOAD_GRO, f"-t{threads}", f"-c{clients}", f"-m{streams}", "-D", str(seconds),
                        f"https://bench:{port}/{path}"], capture_output=True, text=True, preexec_fn=preexec(cpus, -10))
    rate = re.search(r"^finished in [\d.]+s, ([\d.]+) req/s", r.stdout, re.M)
    p99 = re.search(r"^latency: p50 [\d.]+ ms, p99 ([\d.]+) ms", r.stdout, re.M)
    failed = re.search(r"^requests: \d+ started, \d+ done, (\d+) failed", r.stdout, re.M)
    if not rate:
        log(f"h3load failed: {r.stdout}{r.stderr}")
        return None, None, 1
    return float(rate.group(1)), float(p99.group(1)), int(failed.group(1)) if failed else 0


def h2_load(path, seconds, clients, streams, threads, cpus):
    """h2load over TLS on kirvo with the same connections and streams; (req/s, p99 ms)."""
    with tempfile.NamedTemporaryFile(dir=SETUP.scratch, suffix=".h2log") as logf:
        r = subprocess.run(["h2load", f"-t{threads}", f"-c{clients}", f"-m{streams}", "-D", str(seconds),
                            "--log-file", logf.name, f"https://bench:{KIRVO_PORT}/{path}"], capture_output=True,
                           text=True, preexec_fn=preexec(cpus, -10))
        m = re.search(r"^finished in [\d.]+\w+, ([\d.]+) req/s", r.stdout, re.M)
        with open(logf.name) as f:
            durations = sorted(int(c[2]) for c in (line.split("\t") for line in f) if len(c) >= 3 and c[1] != "-1")
    p99 = durations[min(len(durations) - 1, int(len(durations) * 0.99))] / 1000.0 if durations else None
    return (float(m.group(1)) if m else None), p99


def download_rate(argv, count, cpus):
    """Runs a load tool that downloads the 100 MiB file `count` times one after the other; MB/s of
    file bytes (None when it failed)."""
    r = subprocess.run(argv, capture_output=True, text=True, preexec_fn=preexec(cpus, -10))
    m = re.search(r"^finished in ([\d.]+)(ms|s),", r.stdout, re.M)
    # h2load: "N total, N started, N done, N succeeded, ..."; h3load: "N started, N done, N failed".
    h2 = re.search(r"^requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", r.stdout, re.M)
    h3 = re.search(r"^requests: \d+ started, (\d+) done, 0 failed", r.stdout, re.M)
    done = h2 or h3
    if not m or not done or int(done.group(1)) != count:
        log(f"download failed: {r.stdout[-2000:]}{r.stderr[-2000:]}")
        return None
    secs = float(m.group(1)) / (1000.0 if m.group(2) == "ms" else 1.0)
    return count * DOWNLOAD_SIZE / secs / 1e6


def h3_download(port, count, cpus):
    return download_rate([H3LOAD, *H3LOAD_GRO, "-t1", "-c1", "-m1", "-n", str(count), *DOWNLOAD_WINDOWS,
                          f"https://bench:{port}/{DOWNLOAD}"], count, cpus)


def h2_download(count, cpus):
    return download_rate(["h2load", "-t1", "-c1", "-m1", "-n", str(count),
                          f"https://bench:{KIRVO_PORT}/{DOWNLOAD}"], count, cpus)


def syscalls_per_request(kirvo_proc, path, seconds, clients, streams, threads, cpus):
    workers = [p for p in children(kirvo_proc.pid) if comm(p) == "kirvo-worker"]
    if not workers:
        return None
    out = os.path.join(SETUP.scratch, "h3-strace.txt")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(workers[0])],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    rate, _, _ = h3_load(KIRVO_PORT, path, seconds, clients, streams, threads, cpus)
    tracer.terminate()
    tracer.wait()
    with open(out) as f:
        m = re.search(r"^100\.00\s+\S+\s+\S+\s+(\d+)", f.read(), re.M)
    return int(m.group(1)) / (rate * seconds) if m and rate else None


SETUP = None
H3LOAD = os.environ.get("H3LOAD_BIN", "h3load")
# BENCH_H3_GRO=0: the client reads one datagram at a time (no UDP receive offload).
H3LOAD_GRO = () if os.environ.get("BENCH_H3_GRO", "1") != "0" else ("-G",)


def main():
    global SETUP
    scratch = os.environ.get("KIRVO_NS_SCRATCH", "/tmp")
    kirvo_bin = os.environ.get("KIRVO_BIN")
    if not kirvo_bin:
        sys.exit("h3: KIRVO_BIN is not set (run through bench/run h3)")
    seconds = env_int("BENCH_H3_SECONDS", 10)
    rounds = env_int("BENCH_ROUNDS", 3)
    clients = env_int("BENCH_H3_CLIENTS", 16)
    streams = env_int("BENCH_H3_STREAMS", 100)
    threads = env_int("BENCH_H3_THREADS", 4)
    strace_seconds = env_int("BENCH_STRACE_SECONDS", 5)
    downloads = env_int("BENCH_H3_DOWNLOADS", 10)
    SETUP = Setup(scratch)
    cpus = Cpus(True)
    server_cpus, load_cpus = cpus.server(1), cpus.load(1)
    log(f"h3: {clients} connections x {streams} streams over {threads} client threads, {seconds}s per run, "
        f"{rounds} rounds; servers on CPU {sorted(server_cpus)}, clients on {sorted(load_cpus)}")

    names = ("kirvo h3", "gtlsserver h3", "kirvo h2 tls")
    results = {label: {n: [] for n in names} for label in FILES}
    p99s = {label: {n: [] for n in names} for label in FILES}
    failures = {n: 0 for n in names}
    bulk = {n: [] for n in names}
    kirvo = start_kirvo(SETUP, kirvo_bin, server_cpus)
    gtls = start_gtlsserver(SETUP, server_cpus)
    per_request = None
    try:
        for r in range(rounds):
            for label, path in FILES.items():
                runs = [("kirvo h3", lambda: h3_load(KIRVO_PORT, path, seconds, clients, streams, threads, load_cpus)),
                        ("gtlsserver h3", lambda: h3_load(GTLS_PORT, path, seconds, clients, streams, threads,
                                                          load_cpus)),
                        ("kirvo h2 tls", lambda: h2_load(path, seconds, clients, streams, threads, load_cpus) + (0,))]
                # The order rotates from round to round, so no server always runs after the same one.
                for name, run in runs[r % 3:] + runs[:r % 3]:
                    rate, p99, failed = run()
                    failures[name] += failed
                    if rate:
                        results[label][name].append(rate)
                    if p99 is not None:
                        p99s[label][name].append(p99)
                log(f"round {r + 1} {label}: " + ", ".join(
                    f"{k} {v[-1]:,.0f} req/s (p99 {p99s[label][k][-1]:.2f} ms)"
                    for k, v in results[label].items() if v and p99s[label][k]))
            if downloads:
                runs = [("kirvo h3", lambda: h3_download(KIRVO_PORT, downloads, load_cpus)),
                        ("gtlsserver h3", lambda: h3_download(GTLS_PORT, downloads, load_cpus)),
                        ("kirvo h2 tls", lambda: h2_download(downloads, load_cpus))]
                for name, run in runs[r % 3:] + runs[:r % 3]:
                    rate = run()
                    if rate:
                        bulk[name].append(rate)
                    else:
                        failures[name] += 1
                log(f"round {r + 1} 100 MiB download: " + ", ".join(
                    f"{k} {v[-1]:,.0f} MB/s" for k, v in bulk.items() if v))
        if strace_seconds:
            per_request = syscalls_per_request(kirvo, "index.html", strace_seconds, clients, streams, threads,
                                               load_cpus)
    finally:
        gtls.terminate()
        kirvo.terminate()
        gtls.wait()
        kirvo.wait()

    def med(values):
        return statistics.median(values) if values else None

    cell = lambda v: f"{v:,.0f}" if v else "-"  # noqa: E731
    ms = lambda v: f"{v:.2f} ms" if v is not None else "-"  # noqa: E731
    ratio = lambda a, b: f"{a / b:.2f}" if a and b else "-"  # noqa: E731
    log("\n| file | kirvo HTTP/3 | gtlsserver HTTP/3 | kirvo HTTP/2 over TLS | kirvo h3 p99 | gtlsserver p99 | "
        "kirvo h2 p99 | h3 / h2 (goal >= 0.7) | kirvo / gtlsserver (goal >= 1) |")
    log("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for label in FILES:
        k, g, h2 = (med(results[label][n]) for n in names)
        pk, pg, ph = (med(p99s[label][n]) for n in names)
        log(f"| {label} | {cell(k)} | {cell(g)} | {cell(h2)} | {ms(pk)} | {ms(pg)} | {ms(ph)} | {ratio(k, h2)} | "
            f"{ratio(k, g)} |")
    if downloads:
        k, g, h2 = (med(bulk[n]) for n in names)
        log(f"\n100 MiB download, one stream (MB/s of file bytes): kirvo HTTP/3 {cell(k)}, gtlsserver HTTP/3 "
            f"{cell(g)}, kirvo HTTP/2 over TLS {cell(h2)}; h3 / h2 {ratio(k, h2)} (goal >= 0.5)")
        log("per round h3 / h2: " + ", ".join(ratio(a, b) for a, b in zip(bulk["kirvo h3"], bulk["kirvo h2 tls"])))
    if per_request is not None:
        log(f"\nkirvo worker system calls per HTTP/3 request (612 B, under strace): {per_request:.2f}")
    for name, n in failures.items():
        if n:
            log(f"problem: {n} failed requests against {name}")

if __name__ == "__main__":
    main()
