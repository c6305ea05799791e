"""What the runner shares with every test: the browser, the programs' paths and where results
go; and the base class that gives each test a service and agents of its own and saves its
screenshot."""

import os
import re
import unittest

import harness

agent_bin = ""
devservice_bin = ""
results = ""
work = ""
browser = None  # harness.Browser, one for the whole run; reset before each test
spare = None  # harness.DevService started for the next test, while this one runs
started = 0


def take_service():
    """A development service no test has used, and the next one started in the background."""
    global spare, started
    service = spare or harness.DevService(devservice_bin, os.path.join(work, f"service{started}"))
    started += 1
    spare = harness.DevService(devservice_bin, os.path.join(work, f"service{started}"))
    return service


def stop_spare():
    if spare:
        spare.stop()


class PageTest(unittest.TestCase):
    """A test of the page in the shared browser. Each test gets a development service of its
    own (its own accounts, pools, settings and faults) and makes its own agents, so no test
    depends on another or on their order. The programs are stopped after the test and checked:
    one that does not end in order (status 0, no sanitizer report) fails the test.
    Leaves <test>.png in the results folder."""

    maxDiff = None

    @property
    def b(self):
        return browser

    def setUp(self):
        self.name = re.sub(r"^test_(cycles|flow|hostile|linked|rules)\.", "", self.id())
        self.folder = os.path.join(work, self.name)
        browser.reset()
        self.service = take_service()
        self.addCleanup(self.service.stop)

    def new_agent(self, name="agent"):
        """A fresh agent (not started) in its own folder, talking to this test's service; stopped
        and checked after the test."""
        agent = harness.Agent(agent_bin, os.path.join(self.folder, name), self.service)
        self.addCleanup(agent.stop)
        return agent

    def tearDown(self):
        browser.screenshot(os.path.join(results, self.name + ".png"))


# The page's rules, mirrored for checking what it shows against what the agent answered.
PILLS = {"installed": ("on this PC", "green"), "shared": ("shared", "green"),
         "not_shared": ("not shared from this PC", "grey"), "updating": ("updating", "amber"),
         "downloading": ("downloading", "amber"), "skipped": ("skipped", "grey"),
         "conflict": ("needs attention", "red"), "withdrawn": ("withdrawn", "grey"),
         "waiting": ("waiting for DCS to close", "amber")}


def pill(state):
    return PILLS.get(state, (state, ""))


def size_text(n):
    if n >= 1e9:
        return f"{n / 1e9:.2f} GB"
    if n >= 1e6:
        return f"{n / 1e6:.0f} MB"
    return f"{n / 1e3:.0f} KB"


def share_pill(share):
    if share.get("error"):
        return "problem"
    if share.get("uploading"):
        return "uploading"
    if share.get("published"):
        return "shared"
    return "queued"


def sync_pill(status):
    """The pill of step 3's status line."""
    if status["running"]:
        return "working"
    if status["last_error"]:
        return "not synced"
    failed = status.get("failed") or []
    if failed and all(f.get("waiting") for f in failed):
        return "waiting for DCS to close"
    if failed or status["pending"] > 0:
        return "not finished"
    return "up to date"
