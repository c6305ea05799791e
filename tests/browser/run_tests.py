#!/usr/bin/python3
"""Runs the control page's browser tests: headless Chromium against the real agent binary and
the development service, all on loopback.

    run_tests.py --agent BUILD/src/app/crv-agent --devservice BUILD/tools/devservice/crv-devservice \\
                 --results DIR [-k NAME]

Each test leaves a full-page screenshot <test>.png in DIR beside results.txt, so a person can
look at what the page showed. Exit status 0 when every test passed."""

import argparse
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import context  # noqa: E402
import harness  # noqa: E402
import test_flow  # noqa: E402
import test_hostile  # noqa: E402
import test_rules  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--devservice", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("-k", dest="only", default="", help="run only tests whose id contains this")
    args = parser.parse_args()

    for tool in (harness.CHROMIUM, harness.CHROMEDRIVER):
        if not os.path.exists(tool):
            print(f"browser tests: {tool} is missing; run scripts/setup.sh", file=sys.stderr)
            return 1

    shutil.rmtree(args.results, ignore_errors=True)
    os.makedirs(args.results)
    work = tempfile.mkdtemp(prefix="crv-browser-")
    context.agent_bin = args.agent
    context.results = args.results
    context.work = work

    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    for module in (test_rules, test_flow, test_hostile):
        for test in loader.loadTestsFromModule(module):
            for case in test:
                if args.only in case.id():
                    suite.addTest(case)

    started = time.monotonic()
    with open(os.path.join(args.results, "results.txt"), "w") as out:
        context.service = harness.DevService(args.devservice, os.path.join(work, "service"))
        context.browser = harness.Browser(args.results)
        try:
            result = unittest.TextTestRunner(stream=Tee(out), verbosity=2).run(suite)
        finally:
            context.browser.quit()
            context.service.stop()
        print(f"browser tests took {time.monotonic() - started:.0f}s; screenshots in {args.results}",
              file=Tee(out))
    if result.wasSuccessful():
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"agent and service folders kept in {work}", file=sys.stderr)
    return 0 if result.wasSuccessful() else 1


class Tee:
    """Writes to the results file and to standard error."""

    def __init__(self, file):
        self.file = file

    def write(self, text):
        self.file.write(text)
        sys.stderr.write(text)

    def flush(self):
        self.file.flush()
        sys.stderr.flush()


if __name__ == "__main__":
    sys.exit(main())
