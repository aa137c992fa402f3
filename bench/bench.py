#!/usr/bin/python3
"""kirvo against nginx and h2o on loopback. Run through bench/run, which builds the Release
binary and starts this inside a private mount and network namespace (KIRVO_NS_SCRATCH set).

Every server gets the same document root, an access log, no compression and the same CPUs
(the first N the benchmark may use); the load generators run on the other CPUs. kirvo sizes
its runtime threads by the CPUs it may run on, so pinning gives it one thread per worker,
like nginx's single-threaded workers and h2o's num-threads N.
"""
import concurrent.futures
import grp
import http.client
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"
SMALL_SIZE = 612
LARGE_SIZE = 64 * 1024
# The nginx that the proxy cases forward to.
PROXY_BACKEND_PORT = 8090
# How long the idle connections wait before the memory is read.
IDLE_SETTLE_SECONDS = 5
IDLE_WARM_REQUESTS = 70000
IDLE_WARM_SECONDS = 60
# A measurement is taken again when other work used more than this share of the server's CPUs
# during it, up to MEASURE_TRIES runs in all.
OTHER_WORK_LIMIT = 0.10
MEASURE_TRIES = 3
# Other work on more than this share of the load generator's CPUs is noted: it raises what
# each request costs a server even on CPUs of its own.
BUSY_ELSEWHERE_LIMIT = 0.25
# A load-generator thread this busy may be what limits the rate.
CLIENT_THREAD_LIMIT = 0.90
# Descriptors for every server and the idle client: as many as the hard limit allows.
NOFILE = min(65536, resource.getrlimit(resource.RLIMIT_NOFILE)[1])


# ---------------------------------------------------------------- settings

def seconds(text):
    """'10s', '10', '1m', '1500ms' -> whole seconds (at least 1)."""
    m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*(ms|s|m|)\s*", text)
    if not m:
        sys.exit(f"bench: cannot read duration {text!r}")
    value = float(m.group(1)) * {"ms": 0.001, "s": 1, "": 1, "m": 60}[m.group(2)]
    return max(1, round(value))


class Settings:
    def __init__(self, env):
        self.duration = seconds(env.get("BENCH_DURATION", "10s"))
        self.rounds = int(env.get("BENCH_ROUNDS", "3"))
        self.workers = [int(w) for w in env.get("BENCH_WORKERS", "1 2").split()]
        self.connections = int(env.get("BENCH_CONNECTIONS", "100"))
        self.threads = int(env.get("BENCH_THREADS", "2"))
        self.streams = int(env.get("BENCH_STREAMS", "10"))
        self.idle = int(env.get("BENCH_IDLE", "10000"))
        strace = env.get("BENCH_STRACE_SECONDS", "5")
        self.strace_seconds = 0 if strace.strip() in ("0", "0s") else seconds(strace)
        profile = env.get("BENCH_PERF_SECONDS", "0")
        self.perf_seconds = 0 if profile.strip() in ("0", "0s") else seconds(profile)
        self.paired_rounds = int(env.get("BENCH_PAIRED_ROUNDS", "0"))
        self.servers = env.get("BENCH_SERVERS", "kirvo nginx h2o").split()
        self.cases = env.get("BENCH_CASES", " ".join(c.name for c in CASES)).split()
        self.pin = env.get("BENCH_PIN", "1") != "0"
        self.nice = int(env.get("BENCH_NICE", "-10"))
        self.kirvo_bin = env.get("KIRVO_BIN", os.path.join(os.path.dirname(HERE), "build/release/kirvo"))
        for name in self.servers:
            if name not in SERVER_TYPES:
                sys.exit(f"bench: unknown server {name!r} (known: {' '.join(SERVER_TYPES)})")
        for name in self.cases:
            if name not in [c.name for c in CASES]:
                sys.exit(f"bench: unknown case {name!r} (known: {' '.join(c.name for c in CASES)})")

    def describe(self):
        return (f"duration {self.duration}s, rounds {self.rounds}, workers {' '.join(map(str, self.workers))}, "
                f"{self.threads} client threads, {self.connections} connections, {self.streams} streams "
                f"per HTTP/2 connection, {self.idle} idle connections, strace window {self.strace_seconds}s, "
                f"pinning {'on' if self.pin else 'off'}, nice {self.nice}")


# ---------------------------------------------------------------- utilities

def log(text=""):
    print(text, flush=True)


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    except FileNotFoundError:
        return 0


def lines_after_next_write(path, limit=1.0):
    """The line count just after the file next grows: a log written in batches (kirvo's, every
    250 ms) is then complete up to now, one written per request is anyway."""
    try:
        size = os.path.getsize(path)
        deadline = time.monotonic() + limit
        while os.path.getsize(path) == size and time.monotonic() < deadline:
            time.sleep(0.002)
    except OSError:
        pass
    return count_lines(path)


def rss_kb(pid):
    """(VmRSS, Rss of smaps_rollup) in kB. VmRSS comes from per-CPU counters that may lag by a
    few MB on a machine with many CPUs; smaps_rollup walks the page tables and is exact."""
    vm = exact = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                vm = int(line.split()[1])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                exact = int(line.split()[1])
    return vm, exact


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def latency_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[m.group(2)]


def fmt_rate(v):
    return "-" if v is None else f"{v:,.0f}"


def fmt_ms(v):
    return "-" if v is None else (f"{v:.2f} ms" if v < 100 else f"{v:.0f} ms")


def fmt_us(v):
    return "-" if v is None else f"{v:.1f} us a request"


def fmt_kb(v):
    return "-" if v is None else f"{v:.2f}"


def fmt_cpu(outcome):
    share = outcome.cpu
    if share is None:
        return "CPU -"
    per = ""
    if outcome.rps:
        # The server's CPU time per request: what the server spends, however much of its CPUs it got.
        per = f" ({outcome.cpu_per_request:.1f} us a request)"
    return (f"CPU: server {share['server']:.0%}{per}, other work {share['others']:.0%} "
            f"(steal {share['steal']:.0%}), interrupts {share['irq']:.0%}, "
            f"busiest client thread {share['client']:.0%}, other work elsewhere {share['elsewhere']:.1f} CPUs")


def fmt_ratio(a, b):
    return "-" if a is None or not b else f"{a / b:.2f}"


# ---------------------------------------------------------------- CPUs

class Cpus:
    def __init__(self, pin):
        self.all = sorted(os.sched_getaffinity(0))
        self.pin = pin

    def server(self, n):
        return set(self.all[:n]) if self.pin and len(self.all) > n else set(self.all)

    def load(self, n):
        return set(self.all[n:]) if self.pin and len(self.all) > n else set(self.all)


def preexec(cpus, nice=0):
    def run():
        os.sched_setaffinity(0, cpus)
        if nice:
            os.setpriority(os.PRIO_PROCESS, 0, nice)
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))
    return run


def cpu_ticks(cpus):
    """Clock ticks the given CPUs spent (running tasks, serving interrupts, taken by the
    hypervisor), from /proc/stat."""
    tasks = irq = steal = 0
    with open("/proc/stat") as f:
        for line in f:
            name = line.split(" ", 1)[0]
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
                v = [int(x) for x in line.split()[1:9]]
                tasks += v[0] + v[1] + v[2]
                irq += v[5] + v[6]
                steal += v[7]
    return tasks, irq, steal


def process_ticks(pid):
    """User and system clock ticks of every thread of a process so far (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return 0


def thread_ticks(pid):
    """{thread id: user and system clock ticks} of a process's threads."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[tid] = int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return out


class CpuShare:
    """Who had the CPUs while a load ran: the server's share of its own CPUs, what other work
    took of them, and the busiest load-generator thread's share of a CPU. A server that shares
    its CPUs with anything else, or a load generator with a thread at the limit of its CPU,
    measures the machine rather than the server."""
    HZ = os.sysconf("SC_CLK_TCK")

    def __init__(self, server_pids, server_cpus, load_cpus, load_pid):
        self.server_pids, self.server_cpus, self.load_cpus, self.load_pid = server_pids, server_cpus, load_cpus, load_pid

    def sample(self):
        return (time.monotonic(), sum(process_ticks(p) for p in self.server_pids),
                cpu_ticks(self.server_cpus), thread_ticks(self.load_pid), cpu_ticks(self.load_cpus))

    def between(self, a, b):
        seconds = b[0] - a[0]
        if seconds <= 0:
            return None
        ticks = seconds * self.HZ
        span = ticks * len(self.server_cpus)
        server = (b[1] - a[1]) / span
        tasks, irq, steal = ((y - x) / span for x, y in zip(a[2], b[2]))
        threads = [(b[3][t] - a[3][t]) / ticks for t in b[3] if t in a[3]]
        # Other tasks on the server's CPUs, and time the hypervisor gave to other machines.
        # Interrupt time is the server's own traffic and stays out. Without pinning the load
        # generator runs on the server's CPUs too: no "other work" then.
        others = max(0.0, tasks - server) + steal if self.server_cpus.isdisjoint(self.load_cpus) else 0.0
        # The rest of the machine, in CPUs: work on the load generator's CPUs that is not its
        # own. The server shares caches, memory and the host's cores with it: on a busy machine
        # each request costs the server more CPU even when its own CPUs are free.
        load_tasks, load_irq, load_steal = ((y - x) for x, y in zip(a[4], b[4]))
        client_total = sum(b[3][t] - a[3][t] for t in b[3] if t in a[3])
        elsewhere = 0.0
        if self.server_cpus.isdisjoint(self.load_cpus):
            elsewhere = max(0.0, load_tasks + load_steal - client_total) / ticks
        return {"server": server, "others": others, "irq": irq, "steal": steal, "elsewhere": elsewhere,
                "client": max(threads, default=0.0), "server_seconds": (b[1] - a[1]) / self.HZ,
                "seconds": seconds}


# ---------------------------------------------------------------- servers

class Server:
    name = ""
    h1_port = 0
    h2_port = 0
    tls_port = 0    # HTTP/1.1 and HTTP/2 (ALPN) over TLS

    def binary_name(self):
        """How profiles name the server's own binary."""
        return self.name

    def __init__(self, scratch, docroot, settings):
        self.dir = os.path.join(scratch, self.name)
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o755)
        self.docroot = docroot
        self.cert = os.path.join(scratch, "tls", "cert.pem")
        self.key = os.path.join(scratch, "tls", "key.pem")
        self.settings = settings
        self.proc = None
        self.out_path = os.path.join(self.dir, "stdout.log")

    # Subclasses: configure(n) -> argv; access_log; worker_pids().
    def access_log_for(self, case):
        return self.access_log

    def start(self, n, cpus):
        argv = self.configure(n)
        for path in self.log_files():  # what it reports below is from this run only
            if os.path.exists(path):
                os.truncate(path, 0)
        self.out = open(self.out_path, "ab")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
                                     preexec_fn=preexec(cpus, self.settings.nice))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.proc.returncode}; see {self.tail()}")
            if self.answers() and len(self.worker_pids()) == self.expected_workers(n):
                return
            time.sleep(0.1)
        raise RuntimeError(f"{self.name} does not answer on port {self.h1_port}: {self.tail()}")

    def expected_workers(self, n):
        return n

    def answers(self):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.h1_port, timeout=2)
            c.request("GET", "/index.html", headers={"Host": "bench"})
            ok = c.getresponse().status == 200
            c.close()
            return ok
        except OSError:
            return False

    def check_content(self):
        """Both files come back whole from both ports; returns a list of problems."""
        problems = []
        for name, size in (("index.html", SMALL_SIZE), ("64k.bin", LARGE_SIZE)):
            with open(os.path.join(self.docroot, name), "rb") as f:
                want = f.read()
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.h1_port, timeout=5)
                c.request("GET", "/" + name, headers={"Host": "bench", "Accept-Encoding": "gzip"})
                r = c.getresponse()
                body = r.read()
                if r.status != 200 or body != want:
                    problems.append(f"HTTP/1.1 /{name}: status {r.status}, {len(body)} bytes "
                                    f"(want 200, {size}), content-encoding {r.getheader('content-encoding')}")
                c.close()
            except OSError as e:
                problems.append(f"HTTP/1.1 /{name}: {e}")
            for label, url in (("h2c", f"http://bench:{self.h2_port}/{name}"),
                               ("h2 over TLS", f"https://bench:{self.tls_port}/{name}")):
                out = subprocess.run(["nghttp", url], capture_output=True)
                if out.returncode != 0 or out.stdout != want:
                    problems.append(f"{label} /{name}: exit {out.returncode}, {len(out.stdout)} bytes (want {size}) "
                                    + out.stderr.decode(errors="replace").strip()[:200])
            out = subprocess.run(["curl", "-sk", "--http1.1", f"https://bench:{self.tls_port}/{name}"],
                                 capture_output=True)
            if out.returncode != 0 or out.stdout != want:
                problems.append(f"HTTP/1.1 over TLS /{name}: exit {out.returncode}, {len(out.stdout)} bytes "
                                f"(want {size})")
        return problems

    def stop(self):
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = f"killed after 15 s ({self.proc.wait()})"
        self.proc = None
        self.out.close()
        return rc

    def tail(self, path=None, lines=8):
        path = path or self.out_path
        try:
            with open(path, errors="replace") as f:
                return "".join(f.readlines()[-lines:]).strip() or "(empty)"
        except OSError:
            return "(none)"

    def log_files(self):
        """Files where the server reports its warnings and errors."""
        return [self.out_path]

    def error_text(self):
        """What the server reported while it ran: each distinct message (time stamps and pids
        left out) with how often it came."""
        counts = {}
        for path in self.log_files():
            try:
                with open(path, errors="replace") as f:
                    for line in f:
                        key = re.sub(r"^\S*\d{4}[-/]\d\d[-/]\d\d[T ]\d\d:\d\d:\d\d\S*\s*", "", line.strip())
                        key = re.sub(r"\d+#\d+: \*?\d* ?", "", key)
                        if key:
                            counts[key] = counts.get(key, 0) + 1
            except OSError:
                pass
        return "\n".join(f"{n} x {text}" for text, n in sorted(counts.items(), key=lambda kv: -kv[1])[:15])


class Kirvo(Server):
    name = "kirvo"
    h1_port = h2_port = 8080
    tls_port = 8443
    access_log = "/var/log/kirvo/kirvo-bench.log"

    def access_log_for(self, case):
        return "/var/log/kirvo/kirvo-bench-tls.log" if case.tls else self.access_log

    def binary_name(self):
        return os.path.basename(self.settings.kirvo_bin)

    def configure(self, n):
        self.install_pages()
        write("/etc/kirvo/kirvo.conf", f"worker_processes {n};\nuser nobody nogroup;\nlog_level warn;\n")
        write("/etc/kirvo/sites-enabled/bench.conf",
              "server {\n"
              "    listen 8080 http2;\n"
              "    server_name bench;\n"
              f"    root {self.docroot};\n"
              "    keepalive_timeout 60s;\n"
              "    location / {\n"
              "    }\n"
              f"    location /proxied/ {{\n        proxy_pass http://127.0.0.1:{PROXY_BACKEND_PORT}/;\n    }}\n"
              f"    location /cached/ {{\n        proxy_pass http://127.0.0.1:{PROXY_BACKEND_PORT}/;\n"
              "        proxy_cache on;\n        proxy_cache_valid 1h;\n    }\n"
              "    location ~ \\.php$ {\n"
              f"        root {self.docroot};\n"
              f"        fastcgi_pass 127.0.0.1:{PHP_PORTS['kirvo']};\n"
              "    }\n"
              "    location ^~ /kept/ {\n"
              f"        root {self.docroot};\n"
              "        strip_prefix on;\n"
              f"        fastcgi_pass 127.0.0.1:{PHP_PORTS['kirvo-kept']};\n"
              "        fastcgi_keep_conn on;\n"
              "    }\n"
              "}\n")
        # A site has one listener: the TLS one is a site of its own with the same content.
        write("/etc/kirvo/sites-enabled/bench-tls.conf",
              "server {\n"
              "    listen 8443 ssl http2;\n"
              "    server_name bench;\n"
              f"    ssl_certificate {self.cert};\n"
              f"    ssl_certificate_key {self.key};\n"
              f"    root {self.docroot};\n"
              "    keepalive_timeout 60s;\n"
              "    location / {\n"
              "    }\n"
              "}\n")
        check = subprocess.run([self.settings.kirvo_bin, "-t"], capture_output=True, text=True)
        if "Configuration OK." not in check.stdout + check.stderr:
            raise RuntimeError(f"kirvo -t: {check.stdout}{check.stderr}")
        return [self.settings.kirvo_bin]

    @staticmethod
    def install_pages():
        """kirvo refuses to start without its page templates; the benchmark never serves them."""
        shipped = os.path.join(os.path.dirname(HERE), "examples", "pages")
        for name in ("error.html", "default.html", "autoindex.html"):
            target = os.path.join("/etc/kirvo/pages", name)
            if os.path.exists(os.path.join(shipped, name)):
                shutil.copyfile(os.path.join(shipped, name), target)
            elif not os.path.exists(target):
                write(target, "<!DOCTYPE html>\n<html><body><p>{{STATUS_CODE}} {{ERROR_MESSAGE}}</p>"
                              "<p>{{REQUEST_ID}}</p></body></html>\n")

    def worker_pids(self):
        return [p for p in children(self.proc.pid) if comm(p) == "kirvo-worker"]

    def log_files(self):
        return [self.out_path, "/var/log/kirvo/kirvo-error.log"]


class Nginx(Server):
    name = "nginx"
    h1_port = 8081
    h2_port = 8082
    tls_port = 8444

    @property
    def access_log(self):
        return os.path.join(self.dir, "access.log")

    def head(self, n, access_log):
        """The start of a configuration: n workers, the limits, the http block's common settings."""
        d = self.dir
        temp = os.path.join(d, "temp")
        os.makedirs(temp, exist_ok=True)
        return f"""worker_processes {n};
user nobody nogroup;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
worker_rlimit_nofile {NOFILE};
events {{
    worker_connections {NOFILE};
}}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log {access_log};
    sendfile on;
    gzip off;
    keepalive_requests 100000000;
    keepalive_timeout 60s;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
"""

    def configure(self, n):
        d = self.dir
        conf = os.path.join(d, "nginx.conf")
        write(conf, self.head(n, self.access_log) + f"""    proxy_cache_path {d}/cache keys_zone=bench_cache:10m;
    upstream bench_backend {{
        server 127.0.0.1:{PROXY_BACKEND_PORT};
        keepalive 64;
    }}
    upstream bench_php_kept {{
        server 127.0.0.1:{PHP_PORTS['nginx-kept']};
        keepalive {PHP_CHILDREN};
    }}
    server {{
        listen 8081;
        listen 8082 http2;
        listen 8444 ssl http2;
        ssl_certificate {self.cert};
        ssl_certificate_key {self.key};
        server_name bench;
        root {self.docroot};
        location / {{
        }}
        location /proxied/ {{
            proxy_pass http://bench_backend/;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}
        location /cached/ {{
            proxy_pass http://bench_backend/;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache bench_cache;
            proxy_cache_valid 200 1h;
        }}
        location ~ \\.php$ {{
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_pass 127.0.0.1:{PHP_PORTS['nginx']};
        }}
        location ^~ /kept/ {{
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $document_root/hello.php;
            fastcgi_keep_conn on;
            fastcgi_pass bench_php_kept;
        }}
    }}
}}
""")
        return ["nginx", "-p", d + "/", "-e", f"{d}/error.log", "-c", conf, "-g", "daemon off;"]

    def worker_pids(self):
        # With a cache path the master also runs a cache manager and a cache loader.
        return [p for p in children(self.proc.pid) if comm(p) == "nginx" and cmdline(p).startswith("nginx: worker")]

    def log_files(self):
        return [self.out_path, os.path.join(self.dir, "error.log")]


class H2o(Server):
    name = "h2o"
    h1_port = h2_port = 8083
    tls_port = 8445

    @property
    def access_log(self):
        return os.path.join(self.dir, "access.log")

    def configure(self, n):
        d = self.dir
        # h2o writes its pid file after dropping to the worker user.
        os.chown(d, pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
        conf = os.path.join(d, "h2o.conf")
        write(conf, f"""num-threads: {n}
user: nobody
pid-file: {d}/h2o.pid
error-log: {d}/error.log
access-log: {self.access_log}
max-connections: {NOFILE - 64}
http1-request-timeout: 60
http2-idle-timeout: 60
listen:
  port: 8083
listen:
  port: 8445
  ssl:
    certificate-file: {self.cert}
    key-file: {self.key}
hosts:
  default:
    paths:
      /proxied:
        proxy.reverse.url: http://127.0.0.1:{PROXY_BACKEND_PORT}/
      /:
        file.dir: {self.docroot}
""")
        return ["h2o", "-c", conf]

    def expected_workers(self, n):
        return 1

    def worker_pids(self):
        # One process; its threads serve.
        return [self.proc.pid]

    def log_files(self):
        return [self.out_path, os.path.join(self.dir, "error.log")]


SERVER_TYPES = {"kirvo": Kirvo, "nginx": Nginx, "h2o": H2o}


class ProxyBackend(Nginx):
    """The backend every server proxies to in the proxy cases: an nginx with one worker serving
    the same document root on a port of its own, on the load generators' CPUs."""
    name = "backend"
    h1_port = h2_port = PROXY_BACKEND_PORT

    def configure(self, n):
        conf = os.path.join(self.dir, "nginx.conf")
        write(conf, self.head(1, "off") + f"""    server {{
        listen {PROXY_BACKEND_PORT};
        root {self.docroot};
    }}
}}
""")
        return ["nginx", "-p", self.dir + "/", "-e", f"{self.dir}/error.log", "-c", conf, "-g", "daemon off;"]

    def expected_workers(self, n):
        return 1


# ---------------------------------------------------------------- load cases

class Case:
    def __init__(self, name, title, tool, path, headers=(), tls=False, proxy=False, servers=None, beside_idle=0,
                 connections=None):
        self.name, self.title, self.tool, self.path, self.headers = name, title, tool, path, list(headers)
        self.connections = connections  # None: BENCH_CONNECTIONS
        self.tls = tls
        self.proxy = proxy
        self.beside_idle = beside_idle  # idle keep-alive connections held open while the load runs
        self.servers = servers  # None: every server

    def serves(self, server):
        return self.servers is None or server.name in self.servers

    def argv(self, server, settings, duration, log_file):
        if self.tool == "wrk":
            conns = self.connections or settings.connections
            argv = ["wrk", f"-t{min(settings.threads, conns)}", f"-c{conns}", f"-d{duration}s", "--latency"]
            for h in self.headers:
                argv += ["-H", h]
            if self.tls:
                return argv + [f"https://bench:{server.tls_port}{self.path}"]
            return argv + [f"http://bench:{server.h1_port}{self.path}"]
        # h2load speaks h2c with prior knowledge to an http:// URI, and negotiates h2 by ALPN on
        # an https:// one.
        url = f"https://bench:{server.tls_port}{self.path}" if self.tls else f"http://bench:{server.h2_port}{self.path}"
        return ["h2load", f"-t{settings.threads}", f"-c{settings.connections}", f"-m{settings.streams}",
                "-D", str(duration), "--log-file", log_file, url]


BESIDE_IDLE = 10000

CASES = [
    Case("h1-612B", "HTTP/1.1 keep-alive, 612 B", "wrk", "/index.html"),
    Case("h1-64KiB", "HTTP/1.1 keep-alive, 64 KiB", "wrk", "/64k.bin"),
    Case("h1-close", "HTTP/1.1 new connection per request, 612 B", "wrk", "/index.html", ["Connection: close"]),
    # The keep-alive load while the same worker holds many idle keep-alive connections: the idle
    # ones must not slow the busy ones.
    Case("h1-612B-idle", f"HTTP/1.1 keep-alive, 612 B, beside {BESIDE_IDLE:,} idle connections", "wrk",
         "/index.html", beside_idle=BESIDE_IDLE),
    # Each server proxies over HTTP/1.1 keep-alive to the same backend nginx serving the file.
    Case("h1-proxy-612B", "HTTP/1.1 keep-alive through the reverse proxy, 612 B", "wrk", "/proxied/index.html",
         proxy=True),
    # The same through each server's response cache, the entry warm after the first request.
    Case("h1-proxy-cache-612B", "HTTP/1.1 keep-alive, reverse-proxy cache hit, 612 B", "wrk", "/cached/index.html",
         proxy=True, servers=("kirvo", "nginx")),
    Case("h2c-612B", "HTTP/2 h2c prior knowledge, 612 B", "h2load", "/index.html"),
    Case("h2c-64KiB", "HTTP/2 h2c prior knowledge, 64 KiB", "h2load", "/64k.bin"),
    # Every server with the same certificate and key (ECDSA P-256) and its default TLS settings,
    # on ports of its own (kirvo 8443, nginx 8444, h2o 8445). The load tools keep their
    # connections, so each connection costs one full handshake and resumption plays no part.
    Case("h1-tls-612B", "HTTP/1.1 over TLS keep-alive, 612 B", "wrk", "/index.html", tls=True),
    Case("h2-tls-612B", "HTTP/2 over TLS (ALPN h2), 612 B", "h2load", "/index.html", tls=True),
    # kirvo and nginx each in front of a php-fpm pool of its own, of the same size: the FastCGI
    # road.
    Case("h1-php", "HTTP/1.1 keep-alive, PHP echo through php-fpm", "wrk", "/hello.php",
         servers=("kirvo", "nginx")),
    # The same with the FastCGI connections kept (kirvo `fastcgi_keep_conn on`; nginx the same
    # and an upstream `keepalive` of the pool's size). php-fpm binds a child to every connection
    # it keeps, so the load has as many connections as the pool has children: with more, the
    # requests beyond them wait on new connections that no child accepts while the kept ones
    # hold every child (nginx then waits for its read timeout; kirvo stops keeping connections
    # while a request has waited 20 ms so, which makes the case the one above).
    Case("h1-php-kept", "HTTP/1.1 keep-alive, PHP echo, FastCGI connections kept", "wrk", "/kept/hello.php",
         servers=("kirvo", "nginx"), connections=4),
]

# Each server has a php-fpm pool of its own per PHP case: a server that keeps its FastCGI
# connections holds children of its pool, which would starve other requests in a shared one
# (nginx's for as long as its idle kept connections live).
PHP_PORTS = {"kirvo": 9000, "nginx": 9001, "kirvo-kept": 9002, "nginx-kept": 9003}
PHP_CHILDREN = 4


def start_php_fpm(scratch):
    """One php-fpm with a pool of PHP_CHILDREN children per server; None when php-fpm is missing."""
    binary = shutil.which("php-fpm8.2") or "/usr/sbin/php-fpm8.2"
    if not os.path.exists(binary):
        return None
    d = os.path.join(scratch, "php-fpm")
    os.makedirs(d, exist_ok=True)
    conf = os.path.join(d, "fpm.conf")
    pools = "".join(f"[{name}]\nuser = nobody\ngroup = nogroup\nlisten = 127.0.0.1:{port}\n"
                    f"pm = static\npm.max_children = {PHP_CHILDREN}\n\n" for name, port in PHP_PORTS.items())
    write(conf, f"[global]\npid = {d}/fpm.pid\nerror_log = {d}/fpm.log\ndaemonize = no\n\n" + pools)
    proc = subprocess.Popen([binary, "-F", "-y", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            for port in PHP_PORTS.values():
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.terminate()
    return None


class Outcome:
    def __init__(self):
        self.rps = None
        self.p99 = None
        self.requests = 0
        self.problems = []
        self.cpu = None  # CpuShare.between() over the middle of the load

    @property
    def cpu_per_request(self):
        """The server's CPU time per request in µs, or None."""
        if self.cpu is None or not self.rps:
            return None
        return self.cpu["server_seconds"] / (self.rps * self.cpu["seconds"]) * 1e6


def parse_wrk(text, outcome):
    m = re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M)
    outcome.rps = float(m.group(1)) if m else None
    m = re.search(r"^\s+99%\s+(\S+)", text, re.M)
    outcome.p99 = latency_ms(m.group(1)) if m else None
    m = re.search(r"^\s+(\d+) requests in", text, re.M)
    outcome.requests = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: (.*)", text)
    if m:
        outcome.problems.append("socket errors: " + m.group(1).strip())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        outcome.problems.append(f"non-2xx/3xx responses: {m.group(1)}")
    if outcome.rps is None:
        outcome.problems.append("no result: " + text.strip().replace("\n", " | ")[:300])


def parse_h2load(text, log_file, outcome):
    m = re.search(r"^finished in [\d.]+\w+, ([\d.]+) req/s", text, re.M)
    outcome.rps = float(m.group(1)) if m else None
    m = re.search(r"^requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                  r"(\d+) errored, (\d+) timeout", text, re.M)
    if m:
        total, started, done, ok, failed, errored, timeout = map(int, m.groups())
        outcome.requests = ok
        if failed or errored or timeout:
            outcome.problems.append(f"requests: {failed} failed, {errored} errored, {timeout} timeout "
                                    f"(of {done} done)")
    m = re.search(r"^status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text, re.M)
    if m and any(int(x) for x in m.groups()[1:]):
        outcome.problems.append(f"status codes: {m.group(0)[14:]}")
    durations = []
    try:
        with open(log_file) as f:
            for line in f:
                cols = line.split("\t")
                if len(cols) >= 3 and cols[1] != "-1":
                    durations.append(int(cols[2]))
        os.unlink(log_file)
    except (OSError, ValueError):
        pass
    if durations:
        durations.sort()
        outcome.p99 = durations[min(len(durations) - 1, int(len(durations) * 0.99))] / 1000.0
    if outcome.rps is None:
        outcome.problems.append("no result: " + text.strip().replace("\n", " | ")[:300])


def hold_idle(server, count, load_cpus, settings):
    """Opens `count` idle keep-alive connections to the server; (process, problem or None)."""
    client = subprocess.Popen([PY, os.path.join(HERE, "idle_clients.py"), str(server.h1_port), str(count),
                               "/index.html"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              preexec_fn=preexec(load_cpus, settings.nice))
    line = client.stdout.readline().split()
    held = int(line[1]) if len(line) == 3 and line[0] == "ready" else 0
    return client, (None if held == count else f"{count - held} of {count} idle connections failed")


def run_case(case, server, settings, scratch, server_cpus, load_cpus, duration, warm_up=False, paired=False):
    # A paired run shares the server CPUs with another server's run: a log of its own (its CPU
    # share then counts the other server as other work).
    log_file = os.path.join(scratch, f"h2load-{server.name}.log" if paired else "h2load.log")
    argv = case.argv(server, settings, duration, log_file)
    idle, problem = hold_idle(server, case.beside_idle, load_cpus, settings) if case.beside_idle and not warm_up \
        else (None, None)
    share = None
    try:
        server_pids = [] if warm_up else server.worker_pids()
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                preexec_fn=preexec(load_cpus, settings.nice))
        if server_pids and duration >= 3:
            # The middle of the load: its connections are up and none has ended yet.
            watch = CpuShare(server_pids, server_cpus, load_cpus, proc.pid)
            time.sleep(1)
            first = watch.sample()
            time.sleep(duration - 2)
            share = watch.between(first, watch.sample())
        text = proc.communicate()[0]
    finally:
        if idle is not None:
            idle.stdin.close()
            idle.wait(timeout=120)
    outcome = Outcome()
    outcome.cpu = share
    if problem:
        outcome.problems.append(problem)
    if case.tool == "wrk":
        parse_wrk(text, outcome)
    else:
        parse_h2load(text, log_file, outcome)
    return outcome


# ---------------------------------------------------------------- benchmark

class Bench:
    def __init__(self, settings):
        self.s = settings
        self.scratch = os.environ.get("KIRVO_NS_SCRATCH")
        if not self.scratch:
            sys.exit("bench: run me through bench/run (a private namespace is needed)")
        self.cpus = Cpus(settings.pin)
        self.cases = [c for c in CASES if c.name in settings.cases]
        self.results = {}      # (n, case, server) -> [Outcome]
        self.syscalls = {}     # (case, server) -> (per request, calls, requests, top list)
        self.memory = {}       # server -> dict
        self.profiles = {}     # (case, server) -> ({group: % of samples}, [(symbol, %)])
        self.pairs = {}        # (n, case, other server) -> [(kirvo Outcome, other Outcome)]
        self.notes = []        # anything odd, in the order seen
        self.docroot = os.path.join(self.scratch, "www")

    def note(self, text):
        self.notes.append(text)
        log("  ! " + text)

    def prepare(self):
        os.makedirs(self.docroot, exist_ok=True)
        os.chmod(self.docroot, 0o755)
        head = "<!DOCTYPE html>\n<html>\n<head>\n<title>bench</title>\n</head>\n<body>\n<p>"
        tail = "</p>\n</body>\n</html>\n"
        filler = ("kirvo bench page " * 64)[: SMALL_SIZE - len(head) - len(tail)]
        write(os.path.join(self.docroot, "index.html"), head + filler + tail)
        with open(os.path.join(self.docroot, "64k.bin"), "wb") as f:
            f.write(bytes((i * 7 + 13) & 0xFF for i in range(LARGE_SIZE)))
        os.chmod(os.path.join(self.docroot, "64k.bin"), 0o644)
        write(os.path.join(self.docroot, "hello.php"), "<?php echo \"hello from php\\n\";\n")
        assert os.path.getsize(os.path.join(self.docroot, "index.html")) == SMALL_SIZE
        tls = os.path.join(self.scratch, "tls")
        os.makedirs(tls, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", os.path.join(tls, "key.pem"), "-out", os.path.join(tls, "cert.pem"),
                        "-days", "30", "-subj", "/CN=bench", "-addext", "subjectAltName=DNS:bench"],
                       check=True, capture_output=True)
        # The load tools name the site: every server sees "Host: bench:PORT", as a browser would
        # send it (kirvo answers unknown host names with its default page).
        with open("/etc/hosts", "a") as f:
            f.write("\n127.0.0.1 bench\n")
        # This namespace's own network settings: many short connections in the close case.
        for key, value in (("net/ipv4/ip_local_port_range", "1024 65000"), ("net/ipv4/tcp_tw_reuse", "1"),
                           ("net/core/somaxconn", "4096")):
            try:
                with open(f"/proc/sys/{key}", "w") as f:
                    f.write(value)
            except OSError as e:
                self.note(f"cannot set {key}: {e}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))

    def versions(self):
        out = []
        root = os.path.dirname(HERE)
        rev = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
        dirty = subprocess.run(["git", "--no-optional-locks", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True)
        out.append(f"kirvo {self.s.kirvo_bin}, source at {rev.stdout.strip() or '?'}"
                   + (" with uncommitted changes" if dirty.stdout.strip() else ""))
        for argv in (["nginx", "-v"], ["h2o", "--version"], ["wrk", "-v"],
                     ["h2load", "--version"]):
            try:
                r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
                first = (r.stdout + r.stderr).strip().splitlines()
                out.append(first[0] if first else f"{argv[0]}: ?")
            except (OSError, subprocess.TimeoutExpired):
                out.append(f"{argv[0]}: ?")
        return out

    def run(self):
        # The benchmark's own timing (the strace window) must not wait behind other work either.
        if self.s.nice:
            os.setpriority(os.PRIO_PROCESS, 0, self.s.nice)
        self.prepare()
        log(f"# kirvo benchmark, {time.strftime('%Y-%m-%d %H:%M:%S %Z')}")
        log(f"settings: {self.s.describe()}")
        log(f"machine: {len(self.cpus.all)} CPUs, {os.uname().release}; load average at start {loadavg()}")
        for v in self.versions():
            log(f"  {v}")
        self.load_start = loadavg()
        backend = None
        if any(c.proxy for c in self.cases):
            backend = ProxyBackend(self.scratch, self.docroot, self.s)
            try:
                backend.start(1, self.cpus.load(max(self.s.workers)))
            except (RuntimeError, OSError) as e:
                self.note(f"proxy backend did not start: {e}")
        fpm = None
        if any(c.servers for c in self.cases):
            fpm = start_php_fpm(self.scratch)
            if fpm is None:
                self.note("php-fpm did not start: the PHP case fails")
        try:
            for n in self.s.workers:
                self.run_workers(n)
        finally:
            if backend is not None:
                backend.stop()
            if fpm is not None:
                fpm.terminate()
                fpm.wait()
        self.load_end = loadavg()
        log(f"load average at end {self.load_end}")
        self.report()

    def run_workers(self, n):
        server_cpus, load_cpus = self.cpus.server(n), self.cpus.load(n)
        log(f"\n## {n} worker(s): servers on CPUs {sorted(server_cpus)}, clients on CPUs {sorted(load_cpus)}")
        servers = []
        try:
            for name in self.s.servers:
                srv = SERVER_TYPES[name](self.scratch, self.docroot, self.s)
                try:
                    srv.start(n, server_cpus)
                except (RuntimeError, OSError) as e:
                    self.note(f"{name} ({n} workers) did not start: {e}")
                    if srv.proc is not None:
                        srv.stop()
                    continue
                servers.append(srv)
                log(f"{name}: serving, worker pids {srv.worker_pids()}")
                for p in srv.check_content():
                    self.note(f"{name} ({n} workers): {p}")
            if not servers:
                return
            if n == 1 and self.s.idle:
                # Measured in fresh workers, before any load: memory a worker freed after the
                # load runs stays in its process (kirvo's block lists, the allocators' free
                # lists) and would hide what the idle connections take.
                for srv in servers:
                    self.idle_memory(srv, load_cpus, server_cpus)
            # A short warm-up of every server and path.
            for srv in servers:
                for case in self.cases:
                    if not case.serves(srv):
                        continue
                    run_case(case, srv, self.s, self.scratch, server_cpus, load_cpus, 1, warm_up=True)
                    self.reset_log(srv, case)
            pids = {srv.name: srv.worker_pids() for srv in servers}
            for r in range(self.s.rounds):
                order = servers[r % len(servers):] + servers[:r % len(servers)]
                for case in self.cases:
                    for srv in order:
                        if case.serves(srv):
                            self.measure(n, r, case, srv, server_cpus, load_cpus)
                for srv in servers:
                    now = srv.worker_pids()
                    if now != pids[srv.name]:
                        self.note(f"{srv.name} ({n} workers): worker pids changed {pids[srv.name]} -> {now} "
                                  f"(a worker died during round {r + 1})")
                        pids[srv.name] = now
            kirvo = next((srv for srv in servers if srv.name == "kirvo"), None)
            if kirvo is not None and self.s.paired_rounds:
                for case in self.cases:
                    for other in servers:
                        if other is kirvo or not (case.serves(kirvo) and case.serves(other)) or case.beside_idle:
                            continue
                        for r in range(self.s.paired_rounds):
                            self.measure_pair(n, r, case, kirvo, other, server_cpus, load_cpus)
            if n == 1:
                if self.s.strace_seconds:
                    for case in self.cases:
                        for srv in servers:
                            if case.serves(srv):
                                self.count_syscalls(case, srv, load_cpus)
                if self.s.perf_seconds:
                    for case in self.cases:
                        for srv in servers:
                            if case.serves(srv):
                                self.profile(case, srv, load_cpus)
        finally:
            for srv in servers:
                rc = srv.stop()
                if rc not in (0, -signal.SIGTERM):
                    self.note(f"{srv.name} ({n} workers): exit status {rc} after SIGTERM")
                text = srv.error_text()
                if text:
                    log(f"{srv.name} ({n} workers) reported:\n" + "\n".join("    " + l for l in text.splitlines()))

    def reset_log(self, srv, case=None):
        try:
            os.truncate(srv.access_log if case is None else srv.access_log_for(case), 0)
        except OSError:
            pass

    def measure(self, n, r, case, srv, server_cpus, load_cpus):
        # A run during which other work took a share of the server's CPUs measures the machine,
        # not the server: it is run again, up to MEASURE_TRIES times, and the least disturbed
        # run counts.
        tries = []
        for attempt in range(MEASURE_TRIES):
            outcome = run_case(case, srv, self.s, self.scratch, server_cpus, load_cpus, self.s.duration)
            time.sleep(0.6)  # kirvo's access-log writer wakes every 250 ms
            lines = count_lines(srv.access_log_for(case))
            self.reset_log(srv, case)
            if outcome.requests and lines < outcome.requests * 0.98:
                outcome.problems.append(f"access log has {lines} lines for {outcome.requests} requests")
            tries.append(outcome)
            disturbed = outcome.cpu is not None and outcome.cpu["others"] > OTHER_WORK_LIMIT
            if disturbed and attempt + 1 < MEASURE_TRIES:
                log(f"round {r + 1} {case.name:10} {srv.name:6} {fmt_rate(outcome.rps):>10} req/s  "
                    f"{fmt_cpu(outcome)}: other work on the server's CPUs, measuring again")
                time.sleep(1)
                continue
            break
        outcome = min(tries, key=lambda o: o.cpu["others"] if o.cpu is not None else 0.0)
        if outcome.cpu is not None:
            if outcome.cpu["others"] > OTHER_WORK_LIMIT:
                outcome.problems.append(f"other work took {outcome.cpu['others']:.0%} of the server's CPUs")
            if outcome.cpu["elsewhere"] > BUSY_ELSEWHERE_LIMIT * len(load_cpus):
                outcome.problems.append(f"other work kept {outcome.cpu['elsewhere']:.1f} of the other "
                                        f"{len(load_cpus)} CPUs busy: every server's requests cost more then")
            if outcome.cpu["client"] >= CLIENT_THREAD_LIMIT:
                outcome.problems.append(f"a load-generator thread used {outcome.cpu['client']:.0%} of its CPU: "
                                        "the client may have been the limit")
        self.results.setdefault((n, case.name, srv.name), []).append(outcome)
        extra = ("; " + "; ".join(outcome.problems)) if outcome.problems else ""
        log(f"round {r + 1} {case.name:10} {srv.name:6} {fmt_rate(outcome.rps):>10} req/s  "
            f"p99 {fmt_ms(outcome.p99):>9}  {fmt_cpu(outcome)}{extra}")
        for p in outcome.problems:
            self.notes.append(f"{srv.name} {case.name} ({n} workers, round {r + 1}): {p}")
        time.sleep(1)

    def measure_pair(self, n, r, case, kirvo, other, server_cpus, load_cpus):
        """kirvo and `other` under the same load at the same time on the same server CPUs, each
        load on its own half of the load CPUs (the halves, and which load starts first, swap every
        round). Whatever speed the
        machine runs at during the run, both servers meet it: the ratio of the CPU time a request
        costs each compares the servers. (Their rates need not: the scheduler's share of the
        CPUs between two servers depends on how often each sleeps, and a load that needs more
        than the CPUs, such as the shared proxy backend, limits both.)"""
        cpus = sorted(load_cpus)
        halves = [set(cpus[:len(cpus) // 2]), set(cpus[len(cpus) // 2:])]
        if r % 2:
            halves.reverse()
        # The one started first can have the CPU to itself for a moment and its connections up
        # first: neither server is always that one.
        order = [0, 1] if r % 2 == 0 else [1, 0]
        servers = (kirvo, other)
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            runs = {i: pool.submit(run_case, case, servers[i], self.s, self.scratch, server_cpus, halves[i],
                                   self.s.duration, paired=True) for i in order}
            outcomes = [runs[0].result(), runs[1].result()]
        time.sleep(0.6)
        for srv in (kirvo, other):
            self.reset_log(srv, case)
        self.pairs.setdefault((n, case.name, other.name), []).append(tuple(outcomes))
        a, b = outcomes
        log(f"paired {r + 1} {case.name:10} kirvo {fmt_rate(a.rps):>10} req/s p99 {fmt_ms(a.p99):>9} "
            f"{fmt_us(a.cpu_per_request)}, {other.name} {fmt_rate(b.rps):>10} req/s p99 {fmt_ms(b.p99):>9} "
            f"{fmt_us(b.cpu_per_request)}: CPU a request {fmt_ratio(b.cpu_per_request, a.cpu_per_request)}, "
            f"rate {fmt_ratio(a.rps, b.rps)}")
        time.sleep(1)

    def sole_worker(self, srv, what):
        """The server's one worker pid, or None (noted) when it has several."""
        pids = srv.worker_pids()
        if len(pids) != 1:
            self.note(f"{srv.name}: {len(pids)} worker processes, {what} skipped")
            return None
        return pids[0]

    def start_load(self, case, srv, seconds, load_cpus):
        return subprocess.Popen(case.argv(srv, self.s, seconds, os.path.join(self.scratch, "h2load.log")),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                preexec_fn=preexec(load_cpus, self.s.nice))

    def count_syscalls(self, case, srv, load_cpus):
        worker = self.sole_worker(srv, "syscall count")
        if worker is None:
            return
        # The load runs first; the tracer attaches to every thread of the worker once the load's
        # connections are up and stays until the load has ended. The requests are the access-log
        # lines written meanwhile, so the count holds for every server alike; the calls include
        # the load's connection tear-down at its end (a few hundred calls).
        out_file = os.path.join(self.scratch, f"strace-{srv.name}-{case.name}.txt")
        load = self.start_load(case, srv, self.s.strace_seconds + 1, load_cpus)
        time.sleep(1)
        tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(worker), "-o", out_file],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                  preexec_fn=preexec(load_cpus, self.s.nice))
        tracer.stderr.readline()  # "strace: Process N attached ..."
        before = lines_after_next_write(srv.access_log_for(case))
        load_out = load.communicate()[0]
        time.sleep(0.6)  # kirvo's access-log writer wakes every 250 ms
        after = count_lines(srv.access_log_for(case))
        tracer.send_signal(signal.SIGINT)
        tracer.communicate(timeout=60)
        self.reset_log(srv, case)
        requests = after - before
        calls, top = parse_strace(out_file)
        if not requests or calls is None:
            self.note(f"{srv.name} {case.name}: strace gave {calls} calls for {requests} requests; load: "
                      + " | ".join(load_out.strip().splitlines()[-6:]))
            return
        self.syscalls[(case.name, srv.name)] = (calls / requests, calls, requests,
                                                [(name, c / requests) for name, c in top])
        log(f"syscalls {case.name:10} {srv.name:6} {calls / requests:6.1f} per request "
            f"({calls} calls, {requests} requests): "
            + ", ".join(f"{name} {c / requests:.2f}" for name, c in top[:8]))

    def profile(self, case, srv, load_cpus):
        """Where the worker's CPU time goes under the case's load: `perf record` samples of the
        worker, grouped by the binary or library they fell in, and its busiest functions."""
        worker = self.sole_worker(srv, "profile")
        if worker is None:
            return
        data = os.path.join(self.scratch, f"perf-{srv.name}-{case.name}.data")
        load = self.start_load(case, srv, self.s.perf_seconds + 2, load_cpus)
        time.sleep(1)
        rec = subprocess.Popen(["perf", "record", "-q", "-F", "999", "-p", str(worker), "-o", data],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=preexec(load_cpus, self.s.nice))
        time.sleep(self.s.perf_seconds)
        rec.send_signal(signal.SIGINT)
        rec.wait(timeout=60)
        load.communicate()
        time.sleep(0.6)
        self.reset_log(srv, case)
        groups, top = parse_perf(data, srv.binary_name())
        if not groups:
            self.note(f"{srv.name} {case.name}: perf recorded no samples")
            return
        self.profiles[(case.name, srv.name)] = (groups, top)
        log(f"profile {case.name:10} {srv.name:6} " + ", ".join(f"{g} {v:.1f}%" for g, v in groups.items())
            + " | busiest: " + ", ".join(f"{sym} {v:.1f}%" for sym, v in top[:8]))

    # The idle-memory figures: (label, idle_clients.py mode, port of the server, warm-up flags).
    IDLE_MODES = (("HTTP/1.1", "h1", "h1_port", ["--h1"]), ("HTTP/2 h2c", "h2", "h2_port", []))

    def idle_memory(self, srv, load_cpus, server_cpus):
        for i, (label, mode, port_attr, warm_flags) in enumerate(self.IDLE_MODES):
            if i > 0:
                # Each figure in a fresh worker: the one before leaves what its connections freed
                # in the worker (all of them woke at once to close), which the next connections
                # would use unseen, or which a server giving memory back would subtract.
                srv.stop()
                try:
                    srv.start(1, server_cpus)
                except (RuntimeError, OSError) as e:
                    self.note(f"{srv.name} did not start again for the {label} idle connections: {e}")
                    return
            pid = self.sole_worker(srv, "idle memory")
            if pid is None or not self.idle_memory_of(srv, pid, load_cpus, label, mode, getattr(srv, port_attr),
                                                      warm_flags):
                return

    def idle_memory_of(self, srv, pid, load_cpus, label, mode, port, warm_flags):
        """Measures one protocol's idle connections; False when the worker is gone."""
        # Fixed per-worker buffers fill with the first requests a worker serves, whatever the
        # number of connections (kirvo's access-log queue takes chunks of cells as lines wait for
        # its writer): one connection first makes
        # IDLE_WARM_REQUESTS requests, so that only what each idle connection adds is counted. They
        # name the site, as the idle connections do: kirvo answers an unknown host name with its
        # default page and writes no access line for it.
        # Bounded: a server that stops answering on the one connection (say after its own limit
        # of requests a connection, which h2load does not reconnect after) must not hold up the run.
        try:
            warm = subprocess.run(["h2load", *warm_flags, "-t1", "-c1", "-m1", f"-n{IDLE_WARM_REQUESTS}",
                                   f"http://bench:{port}/index.html"], capture_output=True, text=True,
                                  preexec_fn=preexec(load_cpus, self.s.nice), timeout=IDLE_WARM_SECONDS)
            done = warm.returncode == 0 and f"{IDLE_WARM_REQUESTS} succeeded" in warm.stdout
        except subprocess.TimeoutExpired:
            done = False
        if not done:
            self.note(f"{srv.name}: the {label} warm-up before the idle connections did not complete")
        time.sleep(0.6)  # kirvo's access-log writer wakes every 250 ms
        self.reset_log(srv)
        time.sleep(1)
        before = rss_kb(pid)
        client = subprocess.Popen([PY, os.path.join(HERE, "idle_clients.py"), str(port), str(self.s.idle),
                                   "/index.html", mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  preexec_fn=preexec(load_cpus, self.s.nice))
        line = client.stdout.readline().split()
        held, failed = (int(line[1]), int(line[2])) if len(line) == 3 and line[0] == "ready" else (0, self.s.idle)
        # Read once the connections have been idle a while: a server may set an idle connection
        # aside only after it has waited some time (kirvo after one to two seconds).
        time.sleep(IDLE_SETTLE_SECONDS)
        after = rss_kb(pid) if os.path.exists(f"/proc/{pid}") else (0, 0)
        client.stdin.close()
        client.wait(timeout=60)
        time.sleep(0.6)
        self.reset_log(srv)
        if failed:
            self.note(f"{srv.name}: {failed} of {self.s.idle} idle {label} connections failed")
        gone = pid not in srv.worker_pids()
        if gone:
            self.note(f"{srv.name}: the worker {pid} is gone after the idle {label} connections")
        per = [(a - b) / held if held else None for a, b in zip(after, before)]
        self.memory[(srv.name, label)] = (before, after, held, per)
        log(f"idle {srv.name:6} {label:10} {held} connections: VmRSS {before[0]} -> {after[0]} kB "
            f"({fmt_kb(per[0])} kB each), exact Rss {before[1]} -> {after[1]} kB ({fmt_kb(per[1])} kB each)")
        return not gone

    # ------------------------------------------------------------ report

    def median(self, n, case, server, attr):
        values = [getattr(o, attr) for o in self.results.get((n, case, server), []) if getattr(o, attr) is not None]
        return statistics.median(values) if values else None

    def report(self):
        names = self.s.servers
        k = "kirvo" if "kirvo" in names else None
        log("\n## Results (median of the rounds)\n")
        head = ["case", "workers"] + [f"{s} req/s" for s in names] + [f"{s} p99" for s in names]
        others = [s for s in names if s != k] if k else []
        head += [f"{k}/{o}" for o in others]
        log("| " + " | ".join(head) + " |")
        log("|" + "|".join(["---"] * 2 + ["---:"] * (len(head) - 2)) + "|")
        for n in self.s.workers:
            for case in self.cases:
                rps = {s: self.median(n, case.name, s, "rps") for s in names}
                p99 = {s: self.median(n, case.name, s, "p99") for s in names}
                row = [case.title, str(n)] + [fmt_rate(rps[s]) for s in names] + [fmt_ms(p99[s]) for s in names]
                row += [fmt_ratio(rps[k], rps[o]) for o in others]
                log("| " + " | ".join(row) + " |")
        if self.pairs:
            log("\n## kirvo beside each server on the same CPUs at once (`BENCH_PAIRED_ROUNDS`: the other "
                "server's CPU time a request over kirvo's, above 1 when kirvo's requests cost less; median of "
                "the paired rounds, each round's in brackets; then kirvo's rate over the other's)\n")
            others = [s for s in names if s != "kirvo"]
            log("| case | workers | " + " | ".join(f"CPU a request {o}/kirvo" for o in others) + " | "
                + " | ".join(f"rate kirvo/{o}" for o in others) + " |")
            log("|---|---|" + "|".join(["---:"] * (2 * len(others))) + "|")

            def cell(values):
                return f"{statistics.median(values):.2f} (" + ", ".join(f"{x:.2f}" for x in values) + ")" \
                    if values else "-"
            for n in self.s.workers:
                for case in self.cases:
                    costs, rates = [], []
                    for o in others:
                        runs = self.pairs.get((n, case.name, o), [])
                        costs.append(cell([b.cpu_per_request / a.cpu_per_request for a, b in runs
                                           if a.cpu_per_request and b.cpu_per_request]))
                        rates.append(cell([a.rps / b.rps for a, b in runs if a.rps and b.rps]))
                    if any(c != "-" for c in costs + rates):
                        log(f"| {case.title} | {n} | " + " | ".join(costs) + " | " + " | ".join(rates) + " |")
        if self.syscalls:
            log("\n## System calls per request (one worker, strace -c -f on the worker during "
                f"{self.s.strace_seconds} s of load)\n")
            log("| case | " + " | ".join(names) + " |")
            log("|---|" + "|".join(["---:"] * len(names)) + "|")
            for case in self.cases:
                cells = []
                for s in names:
                    v = self.syscalls.get((case.name, s))
                    cells.append("-" if v is None else f"{v[0]:.1f}")
                log(f"| {case.title} | " + " | ".join(cells) + " |")
            log("\nMost frequent calls per request:")
            for case in self.cases:
                for s in names:
                    v = self.syscalls.get((case.name, s))
                    if v:
                        log(f"  {case.name:10} {s:6} " + ", ".join(f"{nm} {c:.2f}" for nm, c in v[3][:8]))
        if self.profiles:
            log("\n## Where a request's CPU time goes (one worker, `perf record` on the worker during "
                f"{self.s.perf_seconds} s of load; µs a request = share of the samples × the median CPU "
                "time a request of the rounds above)\n")
            log("| case | server | CPU a request | " + " | ".join(PERF_GROUPS) + " |")
            log("|---|---|---:|" + "|".join(["---:"] * len(PERF_GROUPS)) + "|")
            for case in self.cases:
                for s in names:
                    v = self.profiles.get((case.name, s))
                    if not v:
                        continue
                    per = self.median(1, case.name, s, "cpu_per_request")
                    cells = []
                    for g in PERF_GROUPS:
                        share = v[0].get(g, 0.0)
                        cells.append(f"{share:.0f}%" if per is None else f"{share * per / 100:.2f} µs")
                    log(f"| {case.title} | {s} | {'-' if per is None else f'{per:.2f} µs'} | " + " | ".join(cells) + " |")
        if self.memory:
            log(f"\n## Memory of one worker holding {self.s.idle} idle keep-alive connections\n")
            log("| server | protocol | connections held | VmRSS before | VmRSS after | KB per connection (VmRSS) "
                "| KB per connection (exact Rss) |")
            log("|---|---|---:|---:|---:|---:|---:|")
            for s in names:
                for label, *_ in self.IDLE_MODES:
                    if (s, label) in self.memory:
                        before, after, held, per = self.memory[(s, label)]
                        log(f"| {s} | {label} | {held} | {before[0]:,} kB | {after[0]:,} kB | {fmt_kb(per[0])} "
                            f"| {fmt_kb(per[1])} |")
            log("\nKB per connection (exact Rss), side by side:\n")
            log("| server | " + " | ".join(label for label, *_ in self.IDLE_MODES) + " |")
            log("|---|" + "---:|" * len(self.IDLE_MODES))
            for s in names:
                cells = [fmt_kb(self.memory[(s, label)][3][1]) if (s, label) in self.memory else "-"
                         for label, *_ in self.IDLE_MODES]
                if any(c != "-" for c in cells):
                    log(f"| {s} | " + " | ".join(cells) + " |")
        log(f"\nLoad average: {self.load_start} at start, {self.load_end} at end "
            f"({len(self.cpus.all)} CPUs).")
        if self.notes:
            log("\n## Problems seen\n")
            for n in self.notes:
                log("- " + n)


# How the samples of a profile are grouped: the server's own binary, the kernel, the C and C++
# runtime, TLS, the HTTP/2 library, everything else.
PERF_GROUPS = ("own code", "kernel", "libc", "TLS", "nghttp2", "other")


def perf_group(dso, own):
    if dso == own:
        return "own code"
    if dso.startswith("[kernel") or dso == "[unknown]":
        return "kernel"
    if dso.startswith(("libc.so", "libstdc++", "libm.so", "libgcc_s", "ld-linux", "[vdso]")):
        return "libc"
    if dso.startswith(("libssl", "libcrypto")):
        return "TLS"
    if dso.startswith("libnghttp2"):
        return "nghttp2"
    return "other"


def parse_perf(path, own):
    """({group: % of samples}, [(symbol, % of samples)] busiest first) from a perf.data file."""
    def report(sort, limit):
        r = subprocess.run(["perf", "report", "-i", path, "--stdio", "--no-children", "-g", "none",
                            "--percent-limit", limit, "--sort", sort], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            m = re.match(r"\s*([\d.]+)%\s+(\S+)\s*(?:\[[.k]\]\s+(.*?))?\s*$", line)
            if m:
                yield float(m.group(1)), m.group(2), m.group(3)
    groups = {}
    for share, dso, _ in report("dso", "0"):
        g = perf_group(dso, own)
        groups[g] = groups.get(g, 0.0) + share
    top = [(f"{sym.strip()} ({dso})", share) for share, dso, sym in report("dso,sym", "0.3") if sym]
    return {g: groups[g] for g in PERF_GROUPS if g in groups}, top


def parse_strace(path):
    """(total calls, [(name, calls)] most frequent first) from strace -c output."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return None, []
    total, rows = None, []
    for line in lines:
        cols = line.split()
        if not cols or cols[0].startswith(("%", "-")):
            continue
        if cols[-1] == "total":
            total = int(cols[3])
        elif len(cols) >= 5 and re.fullmatch(r"[\d.]+", cols[0]):
            rows.append((cols[-1], int(cols[3])))
    rows.sort(key=lambda r: -r[1])
    return total, rows


if __name__ == "__main__":
    # A SIGTERM unwinds like Ctrl-C, so the servers are stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    Bench(Settings(os.environ)).run()
