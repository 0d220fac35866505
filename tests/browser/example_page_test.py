#!/usr/bin/env python3
"""The example add-in in a real browser (Chromium through chromedriver).

The built program serves examples/addin from a local upstream (a static
file server that keeps a log of the paths asked for). The test checks that

- the page loads through the program and shows the served version;
- pages of other origins (another local port, and a name mapped to
  127.0.0.1) cannot start a sync by fetch, XHR, form or beacon: the upstream
  is asked for no version.json meanwhile, and a sync asked for afterwards
  from the page's own origin runs at once (no cooldown or busy check);
- a page under a rebound name (attacker.example mapped to 127.0.0.1, the
  program's port) reads neither the add-in nor /__health;
- the page's own sync buttons work: up to date, then updated to a new
  version, then downloaded again;
- with the upstream stopped, a reload still shows the page and its version.

A screenshot of the example page is saved in the output folder.

    example_page_test.py --program build/quillfen-pagewick --out build/browser

Chromium is taken from $PW_CHROMIUM or PATH (chromium, chromium-browser),
chromedriver from $PW_CHROMEDRIVER or PATH. Every wait is bounded.
"""

import argparse
import functools
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 30  # seconds, for every single wait
REBOUND = "attacker.example"
SOURCE = Path(__file__).resolve().parents[2]


class Failure(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failure(what)


def find_program(setting, names):
    path = os.environ.get(setting)
    if path:
        return path
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    raise Failure(f"none of {names} on PATH; set {setting}")


def free_port():
    """A port free on both loopback addresses a moment ago."""
    for _ in range(50):
        with socket.socket(socket.AF_INET) as v4:
            v4.bind(("127.0.0.1", 0))
            port = v4.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET6) as v6:
                    v6.bind(("::1", port))
                    return port
            except OSError:
                continue
    raise Failure("no free port")


class FileServer:
    """A static file server on 127.0.0.1 that records the paths asked for."""

    def __init__(self, directory):
        self.paths = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                with outer.lock:
                    outer.paths.append(self.path)

            def do_POST(self):
                self.send_response(204)
                self.end_headers()

        handler = functools.partial(Handler, directory=str(directory))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def count(self, path):
        with self.lock:
            return sum(1 for p in self.paths if p.split("?")[0] == path)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# No proxy: everything here is loopback.
direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def health(port):
    with direct.open(f"http://127.0.0.1:{port}/__health", timeout=5) as res:
        return json.load(res)


def wait_until(what, predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if predicate():
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise Failure(f"timed out waiting for {what}")


def attack_page(service):
    """Every way a page of another origin can post to the sync endpoint; the
    results land in window.results, window.done says all have ended."""
    sync = f"{service}/__sync"
    return f"""<!DOCTYPE html>
<html><body>
<iframe name="sink" id="sink"></iframe>
<script>
"use strict";
window.results = [];
const note = (what, how) => window.results.push(what + ": " + how);
async function attempt(what, run) {{
  try {{ note(what, await run()); }} catch (err) {{ note(what, "refused (" + err + ")"); }}
}}
function xhr(withHeader) {{
  return new Promise((resolve) => {{
    const x = new XMLHttpRequest();
    x.open("POST", "{sync}");
    if (withHeader) x.setRequestHeader("X-QuillFen-Shim", "1");
    x.onload = () => resolve("status " + x.status);
    x.onerror = () => resolve("network error");
    x.send("x");
  }});
}}
function form() {{
  return new Promise((resolve) => {{
    const f = document.createElement("form");
    f.method = "POST";
    f.action = "{sync}?force=1";
    f.enctype = "text/plain";
    f.target = "sink";
    const i = document.createElement("input");
    i.name = "X-QuillFen-Shim";
    i.value = "1";
    f.appendChild(i);
    document.body.appendChild(f);
    document.getElementById("sink").onload = () => resolve("posted");
    f.submit();
  }});
}}
(async () => {{
  await attempt("fetch cors", async () =>
    (await fetch("{sync}", {{method: "POST", headers: {{"X-QuillFen-Shim": "1"}}}})).status);
  await attempt("fetch no-cors", async () =>
    (await fetch("{sync}", {{method: "POST", mode: "no-cors", headers: {{"X-QuillFen-Shim": "1"}}}})).type);
  await attempt("fetch no-cors forced", async () =>
    (await fetch("{sync}?force=1", {{method: "POST", mode: "no-cors", body: "X-QuillFen-Shim: 1"}})).type);
  await attempt("xhr with header", () => xhr(true));
  await attempt("xhr", () => xhr(false));
  await attempt("form", form);
  note("beacon", navigator.sendBeacon("{sync}", "X-QuillFen-Shim: 1"));
  // Sent after the one above: its arrival tells that both have left.
  note("beacon mark", navigator.sendBeacon("/beacon-sent", "x"));
  window.done = true;
}})();
</script>
</body></html>
"""


def browser(chromium, driver_path, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", "--no-proxy-server", "--window-size=1000,800",
                 f"--host-resolver-rules=MAP {REBOUND} 127.0.0.1"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root with it
    driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def press(driver, button):
    """Presses a sync button until the answer is no cooldown; the answer's
    status and document."""
    for _ in range(10):
        driver.execute_script("document.getElementById('answer').textContent = '';")
        driver.find_element(By.ID, button).click()
        WebDriverWait(driver, WAIT).until(lambda d: text_of(d, "answer").startswith("HTTP "))
        first, _, rest = text_of(driver, "answer").partition("\n")
        status, doc = int(first.split()[1]), json.loads(rest)
        if status != 429:
            return status, doc
        time.sleep(doc.get("retry_after_ms", 1000) / 1000 + 0.1)  # the wait the service asks for
    raise Failure(f"{button}: still cooling down")


def run(args, work):
    chromium = find_program("PW_CHROMIUM", ["chromium", "chromium-browser"])
    chromedriver = find_program("PW_CHROMEDRIVER", ["chromedriver"])
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    out.joinpath("failure.png").unlink(missing_ok=True)

    addin = work / "addin"
    shutil.copytree(SOURCE / "examples" / "addin", addin)
    upstream = FileServer(addin)
    attacker_dir = work / "attacker"
    attacker_dir.mkdir()
    attacker = FileServer(attacker_dir)

    port = free_port()
    service = f"http://localhost:{port}"
    log = open(work / "program.log", "wb")
    program = subprocess.Popen(
        [args.program, "serve", "-port", str(port), "-upstream", upstream.url, "-cache", str(work / "cache"),
         "-log", str(work / "shim.log")], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    driver = None
    try:
        wait_until("the start-up check", lambda: health(port)["version"] == "1.0.0" and not health(port)["syncing"])
        driver = browser(chromium, chromedriver, work / "profile")

        # The page through the program, with the version it serves.
        driver.get(service + "/")
        WebDriverWait(driver, WAIT).until(lambda d: "version 1.0.0" in text_of(d, "health"))
        check("Quillfen" in driver.title, f"page title {driver.title!r}")
        driver.save_screenshot(str(out / "example-page.png"))
        print(f"page shows: {text_of(driver, 'health')}")

        # Pages of other origins post in every way they can.
        checks_before = upstream.count("/version.json")
        attacker_dir.joinpath("attack.html").write_text(attack_page(service), encoding="utf-8")
        for origin in [attacker.url, f"http://{REBOUND}:{attacker.port}"]:
            marks = attacker.count("/beacon-sent")
            driver.get(origin + "/attack.html")
            WebDriverWait(driver, WAIT).until(lambda d: d.execute_script("return window.done === true"))
            for line in driver.execute_script("return window.results"):
                print(f"{origin}: {line}")
            wait_until("the beacons", lambda: attacker.count("/beacon-sent") > marks)
        check(upstream.count("/version.json") == checks_before, "a page of another origin started a sync")
        check(not health(port)["syncing"], "a sync is running")

        # A page under a name rebound to 127.0.0.1 reads nothing.
        driver.get(f"http://{REBOUND}:{port}/")
        body = driver.find_element(By.TAG_NAME, "body").text
        check("非本机请求" in body and "Quillfen" not in body, f"rebound page shows {body!r}")
        read = driver.execute_async_script(
            "const done = arguments[0];"
            "fetch('/__health').then(async r => done(r.status + ' ' + await r.text()), e => done(String(e)));")
        check(read.startswith("403 ") and "quillfen-pagewick" not in read, f"rebound read of /__health: {read!r}")
        print(f"rebound read of /__health: {read.strip()}")

        # The page's own buttons: at once up to date (nothing ran before).
        driver.get(service + "/")
        WebDriverWait(driver, WAIT).until(lambda d: "version 1.0.0" in text_of(d, "health"))
        driver.execute_script("document.getElementById('answer').textContent = '';")
        driver.find_element(By.ID, "sync").click()
        WebDriverWait(driver, WAIT).until(lambda d: text_of(d, "answer").startswith("HTTP "))
        first = text_of(driver, "answer").split("\n")[0]
        check(first == "HTTP 200", f"the first same-origin sync answered {first!r} (did another one run?)")
        check(upstream.count("/version.json") == checks_before + 1, "the same-origin sync asked no version.json")

        addin.joinpath("version.json").write_text('{"version": "1.1.0"}', encoding="utf-8")
        status, doc = press(driver, "sync")
        check(status == 200 and doc["status"] == "updated" and doc["version"] == "1.1.0", f"sync: {status} {doc}")
        WebDriverWait(driver, WAIT).until(lambda d: "version 1.1.0" in text_of(d, "health"))
        status, doc = press(driver, "force")
        check(status == 200 and doc["status"] == "re_downloaded", f"forced sync: {status} {doc}")
        print(f"syncs: updated to 1.1.0, then {doc['status']} ({doc.get('files')} files)")

        # Offline: the upstream is gone, the page still loads from the cache.
        upstream.stop()
        driver.refresh()
        WebDriverWait(driver, WAIT).until(lambda d: "version 1.1.0" in text_of(d, "health"))
        check("Quillfen" in driver.title, "the page did not load offline")
        driver.save_screenshot(str(out / "example-page-offline.png"))
        print(f"offline page shows: {text_of(driver, 'health')}")
    except Exception:
        if driver:
            driver.save_screenshot(str(out / "failure.png"))
        sys.stdout.write((work / "program.log").read_text(errors="replace"))
        raise
    finally:
        if driver:
            driver.quit()
        program.kill()
        program.wait(timeout=WAIT)
        log.close()
        attacker.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the built quillfen-pagewick")
    parser.add_argument("--out", required=True, help="folder for the screenshots")
    args = parser.parse_args()
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="pw-browser-") as work:
        try:
            run(args, Path(work))
        except Failure as failure:
            print(f"FAILED: {failure}", file=sys.stderr)
            return 1
    print(f"browser test passed in {time.monotonic() - start:.1f} s; screenshots in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
