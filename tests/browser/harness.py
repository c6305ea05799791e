"""The parts the browser tests drive: the development service, the real agent binary, and one
headless Chromium session shared by every test.

Everything runs on loopback with fresh folders; nothing here reaches the network."""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def wait_for(condition, timeout=30, what="condition"):
    """Returns condition()'s first truthy value, checking every 50 ms; fails after `timeout`.

    An element that went away while it was read (the page was replaced or redrawn between
    finding it and reading it) counts as "not yet"."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except StaleElementReferenceException:
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Answer:
    def __init__(self, status, body):
        self.status = status
        self.body = body

    def json(self):
        return json.loads(self.body)


def http(method, url, body=None, headers=None):
    """One HTTP request; answers of any status come back as an Answer, never raised."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return Answer(r.status, r.read().decode())
    except urllib.error.HTTPError as e:
        return Answer(e.code, e.read().decode())


class DevService:
    """The development service on a free loopback port with a fresh data folder."""

    def __init__(self, binary, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.log_path = os.path.join(folder, "devservice.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--data", os.path.join(folder, "data")],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.url = wait_for(self._announced, 30, "the development service to listen")

    def _announced(self):
        if self.proc.poll() is not None:
            raise AssertionError("the development service ended: " + open(self.log_path).read())
        for line in open(self.log_path):
            if line.startswith("listening on "):
                return line.split()[2].rstrip("/")
        return None

    def admin(self, method, path, body=None):
        r = http(method, self.url + path, body)
        if r.status != 200:
            raise AssertionError(f"admin {method} {path}: {r.status} {r.body}")
        return r.json() if r.body else None

    def account(self, name):
        return self.admin("POST", "/admin/accounts", {"name": name})["id"]

    def pool(self, name):
        return self.admin("POST", "/admin/pools", {"name": name})["id"]

    def member(self, pool_id, account_id, role="member"):
        self.admin("POST", f"/admin/pools/{pool_id}/members",
                   {"account_id": account_id, "role": role})

    def publish(self, pool_id, account_id, aircraft, name, text="-- livery"):
        return self.admin("POST", "/admin/liveries/publish", {
            "pool_id": pool_id, "account_id": account_id, "aircraft_folder": aircraft,
            "livery_name": name, "files": [{"path": "description.lua", "text": text}]})

    def requests(self, prefix):
        answer = self.admin("GET", "/admin/requests?path_prefix=" + prefix)
        return answer if isinstance(answer, list) else answer.get("requests", [])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.log.close()


class Agent:
    """The real agent in console mode, with its own agent directory and Saved Games folder."""

    def __init__(self, binary, folder, service_url):
        self.binary = binary
        self.folder = folder
        self.dir = os.path.join(folder, "agent")
        self.saved_games = os.path.join(folder, "Saved Games")
        os.makedirs(self.dir, exist_ok=True)
        os.makedirs(self.saved_games, exist_ok=True)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump({"server_url": service_url, "ui_port": self.port}, f)
        self.proc = None

    def write(self, rel, content):
        """Writes a file under the agent's folder (Saved Games/..., agent/...)."""
        path = os.path.join(self.folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)
        return path

    def start(self):
        env = dict(os.environ, CRV_AGENT_DIR=self.dir, CRV_SAVED_GAMES=self.saved_games,
                   XDG_DATA_HOME=os.path.join(self.folder, "data-home"))
        self.out = open(os.path.join(self.folder, "agent.out"), "w")
        self.proc = subprocess.Popen([self.binary, "-console"], env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        wait_for(self._answers, 60, "the agent's control page")

    def _answers(self):
        if self.proc.poll() is not None:
            raise AssertionError("the agent ended: " +
                                 open(os.path.join(self.folder, "agent.out")).read())
        try:
            return self.get("/api/status").status == 200
        except OSError:
            return False

    def get(self, path):
        return http("GET", self.url + path)

    def post(self, path, body=None):
        return http("POST", self.url + path, body if body is not None else {},
                    {"X-Requested-With": "crv-agent"})

    def stop(self):
        """Stops the agent as Ctrl+C would and waits for it to end."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.out.close()


# Installed into the page by tests that must see or steer its requests: counts finished and
# failed requests per "METHOD path", can answer a request with a failure instead of the agent,
# and can hold answers back.
FETCH_SPY = """
if (!window.__spy) {
  const real = window.fetch.bind(window);
  const spy = window.__spy = {done: {}, failed: {}, fail: {}, hold: {}, held: []};
  window.fetch = async (path, options) => {
    const key = ((options && options.method) || 'GET') + ' ' + path;
    if (spy.fail[key] !== undefined) {
      spy.done[key] = (spy.done[key] || 0) + 1;
      return new Response(spy.fail[key], {status: 500});
    }
    if (spy.hold[key]) await new Promise((resolve) => spy.held.push(resolve));
    try {
      const answer = await real(path, options);
      spy.done[key] = (spy.done[key] || 0) + 1;
      return answer;
    } catch (e) {
      spy.failed[key] = (spy.failed[key] || 0) + 1;
      throw e;
    }
  };
}
"""


class Browser:
    """One headless Chromium for the whole run, with a fresh profile folder."""

    def __init__(self, folder):
        self.profile = tempfile.mkdtemp(prefix="crv-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ["--headless=new", "--no-sandbox", "--disable-gpu",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
                    "--lang=en-US", "--window-size=1000,1200",
                    f"--user-data-dir={self.profile}"]:
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # Local times on the page are then the same on every machine.
        env = dict(os.environ, TZ="UTC")
        service = Service(executable_path=CHROMEDRIVER, env=env,
                          log_path=os.path.join(folder, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_script_timeout(30)

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    # -- helpers the tests share --

    def open(self, url):
        self.driver.get(url)
        self.console()  # start each page with an empty console record

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def spy(self):
        self.js(FETCH_SPY)

    def done(self, key):
        return self.js("return (window.__spy.done[arguments[0]] || 0);", key)

    def refreshes(self, n=2):
        """Runs the page's own refresh `n` times, one after the other, each to its end: the same
        redraws its timer makes every 4 seconds, without the wait."""
        for _ in range(n):
            self.driver.execute_async_script("refresh().then(arguments[arguments.length - 1]);")

    def text(self, selector):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;",
                       selector)

    def html(self, selector):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.innerHTML : null;",
                       selector)

    def card(self, n):
        """(state, badge text, content text) of step card n."""
        return tuple(self.js(
            "const c = document.getElementById('step' + arguments[0]);"
            "return [c.className.replace('card ', ''), c.querySelector('.badge').textContent,"
            "        c.querySelector('.content').innerText.trim()];", n))

    def wait_card(self, n, state, contains="", timeout=30):
        def ok():
            s, _, text = self.card(n)
            return s == state and contains in text
        wait_for(ok, timeout, f"step {n} {state} showing {contains!r} (now {self.card(n)})")

    def console(self):
        """The console entries since the last call."""
        return self.driver.get_log("browser")

    def screenshot(self, path):
        """The whole page, not only the window, as a PNG."""
        d = self.driver
        try:
            height = d.execute_script("return document.documentElement.scrollHeight")
            d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": 1000, "height": max(int(height), 600), "deviceScaleFactor": 1,
                "mobile": False})
            shot = d.execute_cdp_cmd("Page.captureScreenshot",
                                     {"format": "png", "captureBeyondViewport": True})
            d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            with open(path, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
        except Exception:  # an open alert, for one; a window shot is better than none
            try:
                d.save_screenshot(path)
            except Exception:
                pass
