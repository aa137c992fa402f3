#!/usr/bin/env python3
"""The load an instrumented build serves to record the profile of the Release build (run by
scripts/build-release inside tests/e2e/nsrun.sh, which gives it its own /etc/kirvo).

    profile-load.py KIRVO_BINARY

One worker serves small and larger files over HTTP/1.1, HTTP/2 (clear and over TLS) and HTTP/3,
proxies HTTP/1.1 to a second site of its own and, when php-fpm is installed, runs a PHP script
through it (a FastCGI connection a request, and kept ones); then the server stops, and its
processes write what they recorded as they exit. The mix is the everyday one, not any single
benchmark's.
"""
import os
import shutil
import subprocess
import sys
import time

PLAIN, BACKEND, TLS, PHP = 18480, 18481, 18482, 18483


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def run(argv):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        sys.exit(f"profile-load: {argv[0]} failed ({r.returncode}): {r.stdout[-2000:]}{r.stderr[-2000:]}")
    return r.stdout


def main():
    # Whichever process of the server writes a part of the profile first, the others (root or
    # not) can add to it.
    os.umask(0)
    kirvo = os.path.abspath(sys.argv[1])
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    scratch = os.environ["KIRVO_NS_SCRATCH"]
    docroot = os.path.join(scratch, "profile-www")
    os.makedirs(docroot, exist_ok=True)
    os.chmod(scratch, 0o755)
    os.chmod(docroot, 0o755)
    write(os.path.join(docroot, "index.html"), "x" * 611 + "\n")
    write(os.path.join(docroot, "data.bin"), "".join(chr(97 + i % 26) for i in range(64 * 1024)))
    cert, key = os.path.join(scratch, "cert.pem"), os.path.join(scratch, "key.pem")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
         "-out", cert, "-days", "2", "-subj", "/CN=profile.test", "-addext", "subjectAltName=DNS:profile.test"])
    with open("/etc/hosts", "a") as f:
        f.write("\n127.0.0.1 profile.test\n")
    for page in ("error.html", "default.html", "autoindex.html"):
        src = os.path.join(here, "examples", "pages", page)
        if os.path.exists(src):
            write(os.path.join("/etc/kirvo/pages", page), open(src).read())
    write("/etc/kirvo/kirvo.conf", "worker_processes 1;\nuser nobody nogroup;\nlog_level warn;\n")
    fpm = start_php_fpm(scratch, docroot)
    php_locations = (f"    location ~ \\.php$ {{\n        fastcgi_pass 127.0.0.1:{PHP};\n    }}\n"
                     f"    location ^~ /kept/ {{\n        strip_prefix on;\n        fastcgi_pass 127.0.0.1:{PHP};\n"
                     f"        fastcgi_keep_conn on;\n    }}\n") if fpm else ""
    write("/etc/kirvo/sites-enabled/plain.conf",
          f"server {{\n    listen {PLAIN} http2;\n    server_name profile.test;\n    root {docroot};\n"
          f"    location / {{\n    }}\n"
          f"    location /proxied/ {{\n        proxy_pass http://127.0.0.1:{BACKEND}/;\n    }}\n"
          f"{php_locations}}}\n")
    write("/etc/kirvo/sites-enabled/backend.conf",
          f"server {{\n    listen {BACKEND};\n    server_name backend.test;\n    root {docroot};\n"
          f"    location / {{\n    }}\n}}\n")
    write("/etc/kirvo/sites-enabled/tls.conf",
          f"server {{\n    listen {TLS} ssl http2 http3;\n    server_name profile.test;\n"
          f"    ssl_certificate {cert};\n    ssl_certificate_key {key};\n    root {docroot};\n"
          f"    location / {{\n    }}\n}}\n")
    # No separate configuration check: every process of the instrumented build writes its part
    # of the profile as it exits, and a first writer running as root would leave files the
    # worker, running unprivileged, cannot add to.
    errors = os.path.join(scratch, "profile-kirvo.err")
    server = subprocess.Popen([kirvo], stdout=subprocess.DEVNULL, stderr=open(errors, "w"))
    try:
        deadline = time.monotonic() + 60
        while subprocess.run(["curl", "-sf", "-o", "/dev/null", f"http://127.0.0.1:{PLAIN}/index.html"]).returncode:
            if time.monotonic() > deadline or server.poll() is not None:
                sys.exit("profile-load: the server did not come up: " + open(errors).read()[-2000:])
            time.sleep(0.2)
        plain = f"http://profile.test:{PLAIN}"
        tls = f"https://profile.test:{TLS}"
        php = [["h2load", "--h1", "-n20000", "-c4", plain + "/hello.php"],
               ["h2load", "--h1", "-n20000", "-c4", plain + "/kept/hello.php"]] if fpm else []
        for argv in php + [["h2load", "--h1", "-n30000", "-c50", plain + "/index.html"],
                     ["h2load", "--h1", "-n3000", "-c10", plain + "/data.bin"],
                     ["h2load", "--h1", "-n30000", "-c50", plain + "/proxied/index.html"],
                     ["h2load", "-n30000", "-c10", "-m20", plain + "/index.html"],
                     ["h2load", "-n2000", "-c4", "-m10", plain + "/data.bin"],
                     ["h2load", "-n30000", "-c10", "-m20", tls + "/index.html"],
                     ["h2load", "--h1", "-n10000", "-c20", tls + "/index.html"]]:
            out = run(argv)
            if " 0 failed" not in out:
                sys.exit(f"profile-load: {' '.join(argv)}: {out[-2000:]}")
        for _ in range(10):
            run(["gtlsclient", "-q", "--exit-on-all-streams-close", "--no-quic-dump", "--no-http-dump",
                 "--timeout=30s", "-n", "100", "127.0.0.1", str(TLS), tls + "/index.html"])
    finally:
        server.terminate()
        server.wait(timeout=120)
        if fpm:
            fpm.terminate()
            fpm.wait(timeout=60)


def start_php_fpm(scratch, docroot):
    """php-fpm with a pool of four children on PHP and the script it runs; None without php-fpm."""
    binary = shutil.which("php-fpm8.2") or "/usr/sbin/php-fpm8.2"
    if not os.path.exists(binary):
        return None
    write(os.path.join(docroot, "hello.php"), '<?php echo "hello from php\\n";\n')
    conf = os.path.join(scratch, "profile-fpm.conf")
    write(conf, f"[global]\npid = {scratch}/profile-fpm.pid\nerror_log = {scratch}/profile-fpm.log\n"
                f"daemonize = no\n\n[profile]\nuser = nobody\ngroup = nogroup\nlisten = 127.0.0.1:{PHP}\n"
                f"pm = static\npm.max_children = 4\n")
    proc = subprocess.Popen([binary, "-F", "-y", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        r = subprocess.run(["ss", "-ltn", f"sport = :{PHP}"], capture_output=True, text=True)
        if f":{PHP}" in r.stdout:
            return proc
        time.sleep(0.1)
    proc.terminate()
    return None


if __name__ == "__main__":
    main()
