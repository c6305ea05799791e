"""The parts the browser tests drive: the development service, the real agent binary, and one
headless Chromium session shared by every test.

Everything runs on loopback with fresh folders; nothing here reaches the network."""

import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import (NoAlertPresentException, NoSuchElementException,
                                        StaleElementReferenceException)
from selenium.webdriver.chrome.service import Service

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def wait_for(condition, timeout=30, what="condition"):
    """Returns condition()'s first truthy value, checking every 50 ms; fails after `timeout`.

    An element that went away while it was read (the page was replaced or redrawn between
    finding it and reading it), or that is not there yet (a submitted form's answer is still
    loading, so the document has no body), counts as "not yet"."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except (StaleElementReferenceException, NoSuchElementException):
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


# The lines a sanitizer starts its report with, and the summary it ends it with:
# AddressSanitizer and LeakSanitizer errors, UndefinedBehaviorSanitizer's "runtime error:" and
# any sanitizer's warning. Ordinary output never holds them.
SANITIZER_REPORT = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: \w*Sanitizer|"
                              r"runtime error:|SUMMARY: \w*Sanitizer")
# The agent's exit watchdog ends a stop that hangs with status 0; only this line tells.
WATCHDOG_LINE = "did not stop within 5 seconds; ending it"


class Program:
    """A program the tests start, with its standard output and standard error in files of its
    own folder. stop() ends it as Ctrl+C does and fails unless it ended in order: status 0,
    no sanitizer report on standard error and no forced end by the agent's exit watchdog. A
    program that needs a kill to end fails too."""

    def __init__(self, name, folder):
        self.name = name
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.out_path = os.path.join(folder, name + ".out")
        self.err_path = os.path.join(folder, name + ".err")
        self.proc = None
        self.stopped = False

    def launch(self, argv, env=None):
        """Starts the program; again after stop() starts it anew, to be stopped and checked again."""
        self.stopped = False
        # Leak checking on, and full reports, whatever the caller's environment says; the
        # options given last win.
        env = dict(env or os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=1"
        env["UBSAN_OPTIONS"] = env.get("UBSAN_OPTIONS", "") + ":print_stacktrace=1"
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(argv, env=env, stdout=out, stderr=err)

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def errors(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def check_running(self):
        """Fails, with what the program wrote, when it has ended."""
        if self.proc.poll() is not None:
            raise AssertionError(f"{self.name} ended with status {self.proc.returncode} before it "
                                 f"was stopped\n{self.written()}")

    def written(self):
        return (f"-- {self.name} standard error ({self.err_path}):\n{self.errors()}"
                f"-- {self.name} standard output ({self.out_path}):\n{self.output()}")

    def stop(self, timeout=20):
        """Stops the program as Ctrl+C would, waits for it to end and checks how it ended. Once
        per program; later calls do nothing."""
        if self.proc is None or self.stopped:
            return
        self.stopped = True
        ended_before = self.proc.poll() is not None
        if not ended_before:
            self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(timeout=timeout)
            problem = ""
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = None
            problem = f"did not end within {timeout} s of Ctrl+C and was killed"
        if not problem and ended_before:
            problem = f"had ended by itself with status {status} before it was stopped"
        elif not problem and status != 0:
            problem = f"ended with status {status} after Ctrl+C (an orderly end gives 0)"
        if not problem and WATCHDOG_LINE in self.errors():
            problem = "hung at Ctrl+C and was ended by its exit watchdog"
        report = SANITIZER_REPORT.search(self.errors())
        if report:
            found = f"a sanitizer report is on its standard error ({report.group(0)!r})"
            problem = f"{problem}; {found}" if problem else found
        if problem:
            raise AssertionError(f"{self.name} {problem}\n{self.written()}")


class DevService(Program):
    """The development service on a free loopback port with a fresh data folder."""

    def __init__(self, binary, folder):
        """Starts the service; `url` waits until it listens, so starting one early costs no
        waiting."""
        super().__init__("devservice", folder)
        self.launch([binary, "--listen", "127.0.0.1:0", "--data", os.path.join(folder, "data")])
        self._url = None

    @property
    def url(self):
        if self._url is None:
            self._url = wait_for(self._announced, 30, "the development service to listen")
        return self._url

    def _announced(self):
        self.check_running()
        for line in self.output().splitlines():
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

    def hold_first_link_poll(self):
        """Holds the next question about a link code back for a second before answering it.

        An agent asks about its code as soon as it has one and then every few seconds; with its
        first question held, an approval given meanwhile is answered at once instead of one
        interval later. Only the time to link changes: a late approval is seen by the next."""
        self.admin("POST", "/admin/faults", {"kind": "delay", "delay_ms": 1000,
                                             "path_prefix": "/api/v1/agent/link/poll"})

    def approve(self, code, account_id):
        """Approves a link code for the account, as the link page does."""
        self.admin("POST", "/admin/links/approve", {"code": code, "account_id": account_id})

    def requests(self, prefix):
        answer = self.admin("GET", "/admin/requests?path_prefix=" + prefix)
        return answer if isinstance(answer, list) else answer.get("requests", [])


class Agent(Program):
    """The real agent in console mode, with its own agent directory and Saved Games folder."""

    def __init__(self, binary, folder, service):
        super().__init__("crv-agent", folder)
        self.binary = binary
        self.service = service
        self.dir = os.path.join(folder, "agent")
        self.saved_games = os.path.join(folder, "Saved Games")
        os.makedirs(self.dir, exist_ok=True)
        os.makedirs(self.saved_games, exist_ok=True)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        # More environment for the agent (PATH, for one), set before start().
        self.env = {}
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump({"server_url": service.url, "ui_port": self.port}, f)

    def write(self, rel, content):
        """Writes a file under the agent's folder (Saved Games/..., agent/...)."""
        path = os.path.join(self.folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)
        return path

    def start(self):
        env = dict(os.environ, CRV_AGENT_DIR=self.dir, CRV_SAVED_GAMES=self.saved_games,
                   XDG_DATA_HOME=os.path.join(self.folder, "data-home"), **self.env)
        self.launch([self.binary, "-console"], env)
        wait_for(self._answers, 60, "the agent's control page")

    def _answers(self):
        self.check_running()
        try:
            return self.get("/api/status").status == 200
        except OSError:
            return False

    def get(self, path):
        return http("GET", self.url + path)

    def post(self, path, body=None):
        return http("POST", self.url + path, body if body is not None else {},
                    {"X-Requested-With": "crv-agent"})

    def status(self):
        return self.get("/api/status").json()

    def link(self, account_id):
        """Links the agent to the account through its page's own requests, with the service
        approving the code as the link page would, and waits for the first cycle to end.

        The agent asks about its code at once and then every few seconds; the service holds
        that first question back for a moment, so that the approval given meanwhile is seen by
        it instead of the next one. Without the hold, linking takes one interval longer."""
        self.service.hold_first_link_poll()
        started = self.post("/api/link/start")
        if started.status != 200:
            raise AssertionError(f"link start: {started.status} {started.body}")
        self.service.approve(started.json()["code"], account_id)
        wait_for(lambda: self.post("/api/link/status").json()["linked"], 30, "the agent to link")
        self.wait_cycle()

    def wait_cycle(self):
        """Waits until the agent has checked the service at least once and is not checking now."""
        def done():
            s = self.status()
            return not s["status"]["running"] and not s["status"]["last_sync"].startswith("0001")
        wait_for(done, 60, "a cycle of the agent to end")


# Installed into the page by tests that must see or steer its requests: counts finished and
# failed requests per "METHOD path", keeps the body each last sent, can answer a request with a
# failure instead of the agent, and can hold answers back.
FETCH_SPY = """
if (!window.__spy) {
  const real = window.fetch.bind(window);
  const spy = window.__spy = {done: {}, failed: {}, fail: {}, hold: {}, held: [], sent: {}};
  window.fetch = async (path, options) => {
    const key = ((options && options.method) || 'GET') + ' ' + path;
    if (options && options.body !== undefined) spy.sent[key] = options.body;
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

    def reset(self):
        """One tab, no alert open and the window's own width, whatever the last test left
        behind: each test starts from the same browser. The test's first open() then gives it a fresh page and console record."""
        d = self.driver
        handles = d.window_handles
        for handle in handles[1:]:
            d.switch_to.window(handle)
            self._dismiss_alert()
            d.close()
        if len(handles) > 1:
            d.switch_to.window(handles[0])
        self._dismiss_alert()
        self.clear_viewport()

    def _dismiss_alert(self):
        try:
            self.driver.switch_to.alert.dismiss()
        except NoAlertPresentException:
            pass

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

    def viewport(self, width, height=900):
        """Makes the page's window `width` CSS pixels wide (until clear_viewport() or a
        screenshot), as a narrower or wider browser window would."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def clear_viewport(self):
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def screenshot(self, path, width=1000):
        """The whole page, not only the window, as a PNG, `width` CSS pixels wide."""
        d = self.driver
        try:
            self.viewport(width)
            height = d.execute_script("return document.documentElement.scrollHeight")
            d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": max(int(height), 600), "deviceScaleFactor": 1,
                "mobile": False})
            shot = d.execute_cdp_cmd("Page.captureScreenshot",
                                     {"format": "png", "captureBeyondViewport": True})
            self.clear_viewport()
            with open(path, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
        except Exception:  # an open alert, for one; a window shot is better than none
            try:
                d.save_screenshot(path)
            except Exception:
                pass
