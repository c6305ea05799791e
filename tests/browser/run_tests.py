#!/usr/bin/python3
"""Runs the control page's browser tests: headless Chromium against the real agent binary and
the development service, all on loopback.

    run_tests.py --agent BUILD/src/app/crv-agent --devservice BUILD/tools/devservice/crv-devservice \\
                 --results DIR [-k NAME] [--shuffle SEED]

Every test makes its own development service and agents, so the tests pass in any order:
--shuffle runs them in the order a seed gives (the same order for the same seed), -k runs some
alone. Each test leaves a full-page screenshot <test>.png in DIR beside results.txt, so a person can
look at what the page showed. Exit status 0 when every test passed."""

import argparse
import os
import random
import shutil
import sys
import tempfile
import time
import unittest

# The source folder stays as checked out: no __pycache__ beside the tests.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import context  # noqa: E402
import harness  # noqa: E402
import test_cycles  # noqa: E402
import test_flow  # noqa: E402
import test_hostile  # noqa: E402
import test_linked  # noqa: E402
import test_rules  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--devservice", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("-k", dest="only", default="", help="run only tests whose id contains this")
    parser.add_argument("--shuffle", type=int, metavar="SEED",
                        help="run the tests in the order this seed gives instead of as written")
    args = parser.parse_args()

    for tool in (harness.CHROMIUM, harness.CHROMEDRIVER):
        if not os.path.exists(tool):
            print(f"browser tests: {tool} is missing; run scripts/setup.sh", file=sys.stderr)
            return 1

    shutil.rmtree(args.results, ignore_errors=True)
    os.makedirs(args.results)
    work = tempfile.mkdtemp(prefix="crv-browser-")
    context.agent_bin = args.agent
    context.devservice_bin = args.devservice
    context.results = args.results
    context.work = work

    cases = []
    loader = unittest.TestLoader()
    for module in (test_rules, test_flow, test_hostile, test_linked, test_cycles):
        for test in loader.loadTestsFromModule(module):
            cases.extend(case for case in test if args.only in case.id())
    if args.shuffle is not None:
        random.Random(args.shuffle).shuffle(cases)
    if not cases:
        print(f"browser tests: no test id contains {args.only!r}", file=sys.stderr)
        return 1

    started = time.monotonic()
    with open(os.path.join(args.results, "results.txt"), "w") as out:
        log = Tee(out)
        order = f"shuffled with seed {args.shuffle}" if args.shuffle is not None else "as written"
        print(f"{len(cases)} tests, {order}", file=log)
        context.browser = harness.Browser(args.results)
        try:
            result = unittest.TextTestRunner(stream=log, verbosity=2, resultclass=TimedResult).run(
                unittest.TestSuite(cases))
        finally:
            context.browser.quit()
            context.stop_spare()
        print(f"browser tests took {time.monotonic() - started:.0f}s; screenshots in {args.results}",
              file=log)
    if result.wasSuccessful():
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"agent and service folders kept in {work}", file=sys.stderr)
    return 0 if result.wasSuccessful() else 1


class TimedResult(unittest.TextTestResult):
    """Names each test's time, set-up and clean-up included, before its outcome."""

    def startTest(self, test):
        self.test_started = time.monotonic()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        self.stream.writeln(f"    ({time.monotonic() - self.test_started:.1f}s)")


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
