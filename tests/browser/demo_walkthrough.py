#!/usr/bin/python3
"""Walks through the demo as a new user would, entirely on the control page, and saves a
screenshot of the linked page (the README's picture):

    tests/browser/demo_walkthrough.py [--preset linux] [--out docs/control-page.png]

It runs scripts/demo.sh with a fresh demo folder, reads the page address the demo prints, gets
a link code, types it on the development service's link page as "pilot", watches the squad's
liveries arrive and shares the demo user's own livery by ticking it. It fails loudly when any
of that does not happen."""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--preset", default="linux-release")
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "control-page.png"))
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="crv-demo-")
    os.makedirs(os.path.join(folder, "agent"))
    with open(os.path.join(folder, "agent", "config.json"), "w") as f:
        json.dump({"ui_port": harness.free_port()}, f)
    demo = subprocess.Popen([os.path.join(ROOT, "scripts", "demo.sh")], stdout=subprocess.PIPE,
                            text=True, start_new_session=True,
                            env=dict(os.environ, CRV_DEMO_PRESET=args.preset, CRV_DEMO_DIR=folder))
    printed = []
    threading.Thread(target=lambda: printed.extend(demo.stdout), daemon=True).start()
    browser = None
    try:
        line = wait_for(lambda: next((l for l in printed if "Open the control page:" in l), None), 1800,
                        "the demo to print the page address")
        url = line.split()[-1]
        print("demo page:", url)
        browser = harness.Browser(folder)
        b, d = browser, browser.driver
        b.open(url)
        wait_for(lambda: b.driver.find_elements(By.CSS_SELECTOR, "button[data-act=link-start]"), 30,
                 "the link button")
        d.find_element(By.CSS_SELECTOR, "button[data-act=link-start]").click()
        code = wait_for(lambda: b.text("#link-code"), 30, "a link code")

        page = d.current_window_handle
        d.find_element(By.CSS_SELECTOR, "#step1 a.button").click()
        wait_for(lambda: len(d.window_handles) == 2, 10, "the link page in a new tab")
        d.switch_to.window([h for h in d.window_handles if h != page][0])
        Select(d.find_element(By.NAME, "account")).select_by_visible_text("pilot")
        d.find_element(By.NAME, "code").send_keys(code)
        d.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait_for(lambda: "Linked" in d.find_element(By.TAG_NAME, "body").text, 20, "the link page's answer")
        d.close()
        d.switch_to.window(page)

        b.wait_card(1, "done", "Linked as pilot.", timeout=60)
        wait_for(lambda: len(d.find_elements(By.CSS_SELECTOR, "#step3 table tr")) == 3, 60,
                 "the squad's three liveries")
        box = wait_for(lambda: b.js("""
            const row = [...document.querySelectorAll('#step4 tr')].find(r => r.innerText.includes('Pilot Sunset'));
            return row && row.querySelector('input');"""), 30, "the demo user's own livery in step 4")
        box.click()
        b.wait_card(4, "done", timeout=30)
        b.refreshes(1)
        os.makedirs(os.path.dirname(args.out), exist_ok=True)
        b.screenshot(args.out)
        print("saved", args.out)
    finally:
        if browser:
            browser.quit()
        os.killpg(demo.pid, signal.SIGINT)
        demo.wait(timeout=30)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
