"""What the runner shares with every test: the development service, the browser, where agents
are made and where results go; and the base class that saves each test's screenshot."""

import os
import re
import unittest

import harness

agent_bin = ""
results = ""
work = ""
service = None  # harness.DevService
browser = None  # harness.Browser


def new_agent(name):
    """A fresh agent (not started) in its own folder, talking to the shared service."""
    return harness.Agent(agent_bin, os.path.join(work, name), service.url)


class PageTest(unittest.TestCase):
    """A test of the page in the shared browser; leaves <test>.png in the results folder."""

    maxDiff = None

    @property
    def b(self):
        return browser

    def tearDown(self):
        name = re.sub(r"^test_(flow|hostile|rules)\.", "", self.id())
        browser.screenshot(os.path.join(results, name + ".png"))


# The page's rules, mirrored for checking what it shows against what the agent answered.
PILLS = {"installed": ("on this PC", "green"), "updating": ("updating", "amber"),
         "downloading": ("downloading", "amber"), "skipped": ("skipped", "grey"),
         "conflict": ("needs attention", "red"), "withdrawn": ("withdrawn", "grey")}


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
