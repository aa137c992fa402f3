#!/usr/bin/python3
"""Drives a fresh WordPress as a browser does: install, log in, switch to pretty permalinks,
publish a post through the block editor's REST call, read the post by its pretty URL and open
the dashboard.

    wordpress_flow.py PORT HOST [--pending STEP]...

Connects to 127.0.0.1:PORT and names HOST:PORT in every request, keeps cookies and follows
redirects, at most one per page. Prints one line per step, with what came back for each step
that went wrong; goes on with the steps that do not need the failed one, and exits 1 when any
step failed. A step named with --pending waits for known faults to be mended: when it fails
and what it prints holds one of the texts that follow its name (each after a "|"), its line
begins with PENDING, the flow goes on and the exit status stays 0.

Last, a visitor who is not logged in reads the post and the front page of a site whose PHP
location keeps answers in its FastCGI cache: the post is changed behind the cache and must
still be answered from it, and /index.php must not be answered with the entry of /.
"""

import argparse
import http.client
import http.cookiejar
import json
import re
import sys
import urllib.parse
import urllib.request

MAX_REDIRECTS = 1
PASSWORD = "kirvo-Serves-WordPress-1"
TITLE = "Kirvo serves WordPress"
CHANGED_TITLE = "Kirvo changed WordPress"


class StepFailed(Exception):
    pass


class Loopback(urllib.request.HTTPHandler):
    """Every request goes to 127.0.0.1:PORT whatever host the URL names."""

    def __init__(self, port):
        super().__init__()
        self.port = port

    def http_open(self, req):
        return self.do_open(lambda host, **kw: http.client.HTTPConnection("127.0.0.1", self.port, **kw), req)


class Answer:
    def __init__(self, url, status, headers, body):
        self.url = url
        self.status = status
        self.headers = headers
        self.body = body
        self.chain = []  # the redirects that led here: (status, url) of each

    def text(self):
        return self.body.decode("utf-8", "replace")

    def describe(self):
        head = "\n".join(f"{k}: {v}" for k, v in self.headers.items())
        text = self.text()
        # WordPress's own complaint, where the page has one.
        notice = re.search(r'<div id="login_error"[^>]*>(.*?)</div>|<div[^>]*class="[^"]*notice-error[^"]*"[^>]*>(.*?)</div>',
                           text, re.S)
        said = f"\nWordPress says: {' '.join(notice.group(0).split())[:600]}" if notice else ""
        hops = "".join(f"{status} for {url}, then " for status, url in self.chain)
        return f"{hops}{self.status} for {self.url}{said}\n{head}\n\n{text[:1500]}"


class Browser:
    def __init__(self, port, host):
        self.origin = f"http://{host}:{port}"
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.OpenerDirector()
        for h in (Loopback(port), urllib.request.HTTPCookieProcessor(self.jar)):
            self.opener.add_handler(h)

    def _once(self, method, url, body=None, headers=None):
        req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
        req.add_header("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) kirvo-e2e")
        with self.opener.open(req, timeout=60) as r:
            return Answer(url, r.status, r.headers, r.read())

    def same_site(self, url, answer):
        """A browser goes where a URL names, port included: one that leaves the site is a fault
        (an application that built it from a host without its port, say)."""
        if urllib.parse.urlsplit(url).netloc != urllib.parse.urlsplit(self.origin).netloc:
            raise StepFailed(f"{url} leaves {self.origin}: " + answer.describe())

    def page(self, method, path, form=None, headers=None, data=None, follow=True):
        """One page: the request and the redirects it leads to (at most MAX_REDIRECTS)."""
        url = urllib.parse.urljoin(self.origin, path)
        body = data
        if form is not None:
            body = urllib.parse.urlencode(form).encode()
            headers = dict(headers or {}, **{"Content-Type": "application/x-www-form-urlencoded"})
        chain = []
        answer = self._once(method, url, body, headers)
        while follow and answer.status in (301, 302, 303, 307, 308):
            answer.chain = chain
            if len(chain) >= MAX_REDIRECTS:
                raise StepFailed(f"more than {MAX_REDIRECTS} redirect: " + answer.describe())
            chain = chain + [(answer.status, url)]
            url = urllib.parse.urljoin(url, answer.headers.get("Location", ""))
            self.same_site(url, answer)
            if answer.status in (301, 302, 303) and method != "HEAD":
                method, body, headers = "GET", None, None
            answer = self._once(method, url, body, headers)
        answer.chain = chain
        return answer


def expect(answer, status, *needles):
    if answer.status != status:
        raise StepFailed(f"wanted {status}, got " + answer.describe())
    text = answer.text()
    for n in needles:
        if n not in text:
            raise StepFailed(f"no {n!r} in " + answer.describe())
    return text


def field(text, pattern, what):
    m = re.search(pattern, text)
    if not m:
        raise StepFailed(f"no {what} in the page:\n{text[:1500]}")
    return m.group(1)


def run(port, host, pending):
    b = Browser(port, host)
    failed = []
    unknown = set(pending)

    def step(name, fn, needed=True):
        """Runs one step; the flow stops when a step the later ones need fails."""
        unknown.discard(name)
        try:
            result = fn()
        except StepFailed as e:
            if any(sign in str(e) for sign in pending.get(name, [])):
                print(f"PENDING {name}: {e}", flush=True)
                return None
            print(f"FAIL {name}: {e}", flush=True)
            failed.append(name)
            if needed:
                sys.exit(1)
            return None
        print(f"ok   {name}", flush=True)
        return result

    step("install form", lambda: expect(b.page("GET", "/wp-admin/install.php"), 200, 'name="weblog_title"'))
    step("install", lambda: expect(b.page("POST", "/wp-admin/install.php?step=2", form={
        "weblog_title": "Kirvo blog", "user_name": "admin", "admin_password": PASSWORD,
        "admin_password2": PASSWORD, "pw_weak": "on", "admin_email": "admin@example.org",
        "blog_public": "0", "language": "", "Submit": "Install WordPress"}), 200, "Success!"))

    step("login form", lambda: expect(b.page("GET", "/wp-login.php"), 200, 'name="log"'))

    def login():
        answer = b.page("POST", "/wp-login.php", form={
            "log": "admin", "pwd": PASSWORD, "wp-submit": "Log In", "redirect_to": b.origin + "/wp-admin/",
            "testcookie": "1"})
        if not answer.chain or urllib.parse.urlsplit(answer.url).path != "/wp-admin/":
            raise StepFailed("the login was not accepted: " + answer.describe())
        return answer
    landed = step("log in", login)
    step("the login lands on the dashboard", lambda: expect(landed, 200, "Dashboard"), needed=False)

    def permalinks():
        form = expect(b.page("GET", "/wp-admin/options-permalink.php"), 200, "permalink_structure")
        nonce = field(form, r'name="_wpnonce" value="([0-9a-f]+)"', "permalink nonce")
        saved = b.page("POST", "/wp-admin/options-permalink.php", form={
            "_wpnonce": nonce, "_wp_http_referer": "/wp-admin/options-permalink.php", "selection": "custom",
            "permalink_structure": "/%year%/%monthnum%/%day%/%postname%/", "category_base": "", "tag_base": "",
            "submit": "Save Changes"})
        expect(saved, 200, "/%year%/%monthnum%/%day%/%postname%/")
    step("pretty permalinks", permalinks)

    def publish():
        editor = expect(b.page("GET", "/wp-admin/post-new.php"), 200)
        nonce = field(editor, r'createNonceMiddleware\(\s*"([0-9a-f]+)"\s*\)', "REST nonce")
        created = b.page("POST", "/wp-json/wp/v2/posts", data=json.dumps({
            "title": TITLE, "content": "<!-- wp:paragraph --><p>Served unchanged.</p><!-- /wp:paragraph -->",
            "status": "publish"}).encode(), headers={"Content-Type": "application/json", "X-WP-Nonce": nonce})
        expect(created, 201)
        post = json.loads(created.body)
        b.same_site(post["link"], created)
        return post["link"], post["id"], nonce
    link, post_id, rest_nonce = step("publish a post", publish)

    def read_post():
        path = urllib.parse.urlsplit(link).path
        if not re.fullmatch(r"/\d{4}/\d{2}/\d{2}/kirvo-serves-wordpress/", path):
            raise StepFailed(f"the post's link {link} is not a pretty URL with a trailing slash")
        expect(b.page("GET", path), 200, TITLE, "Served unchanged.")
        return path
    step("read the post by its pretty URL", read_post, needed=False)
    step("front page lists the post", lambda: expect(b.page("GET", "/"), 200, TITLE), needed=False)
    step("dashboard", lambda: expect(b.page("GET", "/wp-admin/"), 200, "Dashboard", "At a Glance"), needed=False)

    # A visitor: no cookies, so WordPress's answers may be kept (a logged-in user's are not).
    visitor = Browser(port, host)
    post_path = urllib.parse.urlsplit(link).path

    def post_from_cache():
        expect(visitor.page("GET", post_path), 200, TITLE)
        changed = b.page("POST", f"/wp-json/wp/v2/posts/{post_id}", data=json.dumps({"title": CHANGED_TITLE}).encode(),
                         headers={"Content-Type": "application/json", "X-WP-Nonce": rest_nonce})
        expect(changed, 200, CHANGED_TITLE)
        again = visitor.page("GET", post_path)
        if CHANGED_TITLE in again.text():
            raise StepFailed("the post page was made anew, not answered from the cache: " + again.describe())
        expect(again, 200, TITLE)
    step("a visitor's post page comes from the cache", post_from_cache, needed=False)

    def index_script_not_from_cache():
        front = expect(visitor.page("GET", "/"), 200)
        if TITLE not in front and CHANGED_TITLE not in front:
            raise StepFailed("the front page does not list the post: " + visitor.page("GET", "/").describe())
        # WordPress sends its front script to the address without it; an answer from the entry
        # of / would be that page itself.
        direct = visitor.page("GET", "/index.php", follow=False)
        if direct.status != 301 or urllib.parse.urlsplit(direct.headers.get("Location", "")).path != "/":
            raise StepFailed("wanted WordPress's 301 to /, got " + direct.describe())
    step("/index.php is not answered with the cache entry of /", index_script_not_from_cache, needed=False)

    if unknown:
        print(f"FAIL no such step to wait for: {', '.join(sorted(unknown))}", flush=True)
        failed.append("pending")
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("host")
    parser.add_argument("--pending", action="append", default=[], metavar="STEP")
    args = parser.parse_args()
    pending = {}
    for arg in args.pending:
        name, *signs = arg.split("|")
        pending[name] = signs
    run(args.port, args.host, pending)
