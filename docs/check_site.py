"""Checks the built documentation site: every internal link resolves, and a few pages
render in a real browser.

    python docs/check_site.py [HTML_DIR] [--screenshots DIR]

1. Links: every `href` and `src` of every page of HTML_DIR (default docs/_build/html)
   that points into the site must name a file that exists and, with a `#fragment`, an
   element of that id in it. Links to other sites are not followed (no network).
2. Browser: headless Chromium opens the index, the API reference and a guide page
   from the file system, through its DevTools protocol on a loopback port. A page
   fails when it throws, logs a console error or warning, fails to load a resource,
   or shows no heading in its main content; a screenshot of each goes to DIR (default
   HTML_DIR/../screenshots). Without Chromium this part is skipped with a message.

Exits with 1 when anything fails.
"""

import argparse
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from html.parser import HTMLParser

PAGES = ["index.html", "reference.html", "guide/reductions.html"]


# ---------------------------------------------------------------------------------------
# Links

class _Page(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.ids, self.links = set(), []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("id", "name") and value:
                self.ids.add(value)
            elif name in ("href", "src") and value is not None:
                self.links.append((tag, value, self.getpos()[0]))


def _parse(path):
    page = _Page()
    with open(path, encoding="utf-8") as f:
        page.feed(f.read())
    return page


def check_links(root):
    """[problem] for the internal links of every page under `root`, and the number of
    links checked."""
    pages = {}
    for folder, subfolders, names in os.walk(root):
        if folder == root and "_static" in subfolders:
            subfolders.remove("_static")    # the theme's files, templates among them
        for name in names:
            if name.endswith(".html"):
                path = os.path.join(folder, name)
                pages[os.path.normpath(path)] = _parse(path)
    problems, checked = [], 0
    for path, page in sorted(pages.items()):
        for tag, link, line in page.links:
            url = urllib.parse.urlsplit(link)
            if url.scheme or url.netloc or link.startswith("//"):
                continue        # another site, mailto:, data:, javascript:
            where = f"{os.path.relpath(path, root)}:{line}: <{tag}> {link!r}"
            checked += 1
            target = path if not url.path else os.path.normpath(
                os.path.join(os.path.dirname(path), urllib.parse.unquote(url.path)))
            if os.path.isdir(target):
                target = os.path.join(target, "index.html")
            if not os.path.exists(target):
                problems.append(f"{where}: no such file")
                continue
            fragment = urllib.parse.unquote(url.fragment)
            if fragment and target.endswith(".html"):
                ids = pages[target].ids if target in pages else _parse(target).ids
                if fragment not in ids:
                    problems.append(f"{where}: no element with id {fragment!r}")
    return problems, checked


# ---------------------------------------------------------------------------------------
# A small client of Chromium's DevTools protocol (JSON over a WebSocket)

class _Socket:
    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {u.path} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the browser closed the connection")
            head += chunk
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError(f"no WebSocket: {head[:200]!r}")
        self.next_id = 0
        self.events = []

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("the browser closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _frame(self):
        b0, b1 = self._read(2)
        n = b1 & 0x7F
        if n == 126:
            n, = struct.unpack(">H", self._read(2))
        elif n == 127:
            n, = struct.unpack(">Q", self._read(8))
        mask = self._read(4) if b1 & 0x80 else None
        data = self._read(n)
        if mask:
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
        return b0 & 0x80, b0 & 0x0F, data

    def receive(self):
        message = b""
        while True:
            fin, opcode, data = self._frame()
            if opcode == 8:
                raise ConnectionError("the browser closed the connection")
            if opcode in (0, 1, 2):
                message += data
                if fin:
                    return json.loads(message)

    def send(self, method, **params):
        self.next_id += 1
        payload = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        n = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else
                                bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 else
                                bytes([0x80 | 127]) + struct.pack(">Q", n))
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))
        return self.next_id

    def call(self, method, **params):
        """The result of a command; the events that arrive meanwhile are kept."""
        wanted = self.send(method, **params)
        while True:
            m = self.receive()
            if m.get("id") == wanted:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m.get("result", {})
            self.events.append(m)

    def wait_for(self, event, seconds):
        deadline = time.monotonic() + seconds
        if any(m.get("method") == event for m in self.events):
            return True
        self.sock.settimeout(1)
        while time.monotonic() < deadline:
            try:
                m = self.receive()
            except socket.timeout:
                continue
            self.events.append(m)
            if m.get("method") == event:
                return True
        return False

    def drain(self, seconds):
        """Collects the events of the next `seconds`."""
        self.sock.settimeout(0.2)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                self.events.append(self.receive())
            except socket.timeout:
                pass
        self.sock.settimeout(30)


def _browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def _problems_in(events):
    found = []
    for m in events:
        method, p = m.get("method"), m.get("params", {})
        if method == "Runtime.exceptionThrown":
            d = p["exceptionDetails"]
            found.append(f"exception: {d.get('exception', {}).get('description') or d.get('text')}")
        elif method == "Runtime.consoleAPICalled" and p.get("type") in ("error", "warning", "assert"):
            text = " ".join(str(a.get("value", a.get("description", ""))) for a in p.get("args", []))
            found.append(f"console {p['type']}: {text}")
        elif method == "Log.entryAdded" and p["entry"]["level"] in ("error", "warning"):
            e = p["entry"]
            found.append(f"{e['level']} ({e['source']}): {e['text']} {e.get('url', '')}".strip())
        elif method == "Network.loadingFailed" and not p.get("canceled"):
            found.append(f"a resource did not load: {p.get('errorText')}")
    return found


RENDERED = """(() => {
  const main = document.querySelector("main") || document.body;
  const h1 = main.querySelector("h1");
  return JSON.stringify({title: document.title, h1: h1 ? h1.textContent.trim() : "",
                         height: document.body.scrollHeight,
                         text: main.innerText.length});
})()"""


def check_pages(root, pages, shots):
    """[problem] for `pages` opened in headless Chromium, or None without a browser."""
    exe = _browser()
    if exe is None:
        return None
    os.makedirs(shots, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="tarquil-docs-browser-")
    proc = subprocess.Popen(
        [exe, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-extensions", "--remote-debugging-address=127.0.0.1",
         "--remote-debugging-port=0", f"--user-data-dir={profile}", "--window-size=1280,1000",
         "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    problems = []
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + 60
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if time.monotonic() > deadline or proc.poll() is not None:
                return [f"{exe} did not start its DevTools endpoint"]
            time.sleep(0.1)
        port = int(open(port_file).read().split()[0])
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=30) as r:
            targets = [t for t in json.load(r) if t.get("type") == "page"]
        ws = _Socket(targets[0]["webSocketDebuggerUrl"])
        for domain in ("Page", "Runtime", "Log", "Network"):
            ws.call(f"{domain}.enable")
        ws.call("Emulation.setDeviceMetricsOverride", width=1280, height=1000,
                deviceScaleFactor=1, mobile=False)
        for page in pages:
            path = os.path.join(root, page)
            if not os.path.exists(path):
                problems.append(f"{page}: not built")
                continue
            ws.events = []
            ws.call("Page.navigate", url="file://" + os.path.abspath(path))
            if not ws.wait_for("Page.loadEventFired", 30):
                problems.append(f"{page}: did not finish loading")
                continue
            ws.drain(1.0)       # scripts that run after the load
            found = _problems_in(ws.events)
            info = json.loads(ws.call("Runtime.evaluate", expression=RENDERED,
                                      returnByValue=True)["result"]["value"])
            if not info["h1"] or info["text"] < 200 or info["height"] < 500:
                found.append(f"did not render: {info}")
            shot = ws.call("Page.captureScreenshot", format="png")
            out = os.path.join(shots, page.replace("/", "-").replace(".html", ".png"))
            with open(out, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            problems += [f"{page}: {p}" for p in found]
            print(f"  {page}: {info['title']!r}, {info['height']} px, "
                  f"{'ok' if not found else 'FAILED'}; screenshot {os.path.relpath(out)}")
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(profile, ignore_errors=True)
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("html", nargs="?", default=os.path.join(here, "_build", "html"))
    ap.add_argument("--screenshots", default=None)
    args = ap.parse_args()
    root = os.path.abspath(args.html)
    if not os.path.exists(os.path.join(root, "index.html")):
        print(f"docs-check: {root} holds no built site: run `make docs` first", file=sys.stderr)
        return 1
    problems, checked = check_links(root)
    print(f"docs-check: {checked} internal links checked, {len(problems)} broken")
    for p in problems:
        print(f"  {p}")
    shots = args.screenshots or os.path.join(os.path.dirname(root), "screenshots")
    found = check_pages(root, PAGES, shots)
    if found is None:
        print("docs-check: no Chromium found (Debian's `chromium` package): the pages were "
              "not opened in a browser")
    else:
        print(f"docs-check: {len(PAGES)} pages opened in headless Chromium, "
              f"{len(found)} problems")
        for p in found:
            print(f"  {p}")
        problems += found
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
