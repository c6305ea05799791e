"""What the page shows of the agent's work, as it happens, against a real agent, the real
development service and real files: a throttled download's progress, an update the user is told
to restart DCS for, a livery that cannot be installed (and then is, by the agent's own retry),
the squad service out of reach, a file of the user's that the agent replaced, and the folders it
opens in the file manager (a stand-in xdg-open on the agent's PATH notes what it was asked to
open)."""

import json
import os
import re
import shutil
import stat
import subprocess

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

import context
from harness import wait_for

SQUAD = "Corvane Squadron"
TIGER = ("F-16C_50", "Tiger Meet")
HOG = ("A-10CII", "Desert Hog")
BIG = ("AH-64D_BLK_II", "Desert Storm Commemorative")
BIG_BYTES = 40_000_000
RATE = 5_000_000  # bytes per second: the big livery takes about 8 s to arrive

# Stands in for xdg-open: appends its arguments, one JSON list per call, to the log file named
# in it, and opens nothing.
OPENER = """#!/usr/bin/python3
import json, sys
with open({log!r}, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
"""

# One pool livery's row in step 3: its pill, the pill's tooltip and the percentage beside it.
ROW = """
const row = [...document.querySelectorAll('#step3 [data-part=pools] tr')].find(r =>
    r.querySelector('td.name') && r.querySelector('td.name').innerText.trim() === arguments[0]);
if (!row) return null;
const pill = row.querySelector('td.right > :first-child'), percent = row.querySelector('.percent');
return {pill: pill.textContent, title: pill.title, percent: percent ? percent.textContent : null};"""

# Step 3's progress bar and its texts, with the "downloaded" figure; null without a transfer.
TRANSFER = """
const t = document.querySelector('#step3 [data-part=transfer] .transfer');
if (!t) return null;
return {bar: t.querySelector('progress').value, max: t.querySelector('progress').max,
        caption: t.querySelector('.caption').innerText, line: t.querySelector('.hint').innerText,
        downloaded: [...document.querySelectorAll('#step3 .figure')].at(-1).innerText.split('\\n')[0]};"""

# The document's width against the window's, at the width the window has now.
WIDTHS = """return {scroll: document.documentElement.scrollWidth, window: document.documentElement.clientWidth,
                    inner: window.innerWidth};"""


class CyclePageTest(context.PageTest):
    """Each test starts with an agent linked as "pilot", a member of the squad, which installed
    the squad's "F-16C_50 / Tiger Meet" (version 1) and "A-10CII / Desert Hog"; the page shows
    both "on this PC". The agent's PATH starts with the stand-in xdg-open."""

    def setUp(self):
        super().setUp()
        s = self.service
        self.pilot, self.wingman, self.squad = s.account("pilot"), s.account("wingman"), s.pool(SQUAD)
        for account, role in ((self.wingman, "owner"), (self.pilot, "member")):
            s.member(self.squad, account, role)
        self.publish(TIGER, "-- Tiger Meet, version 1\n" + "x" * 1500)
        self.publish(HOG, "-- Desert Hog\n" + "h" * 2500)

        bin_dir = os.path.join(self.folder, "bin")
        os.makedirs(bin_dir)
        self.opened_log = os.path.join(self.folder, "opened.jsonl")
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(OPENER.format(log=self.opened_log))
        os.chmod(opener, 0o755)

        agent = self.agent = self.new_agent()
        agent.env["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "")
        self.liveries = os.path.join(agent.saved_games, "DCS", "Liveries")
        os.makedirs(self.liveries)
        self.tiger = os.path.join(self.liveries, *TIGER)
        agent.start()
        agent.link(self.pilot)
        self.b.open(agent.url + "/")
        wait_for(lambda: self.row(TIGER[1]) and self.row(TIGER[1])["pill"] == "on this PC" and
                 self.row(HOG[1])["pill"] == "on this PC", 30, "both liveries on this PC")

    # -- helpers --

    def publish(self, livery, text):
        return self.service.publish(self.squad, self.wingman, livery[0], livery[1], text)

    def row(self, name):
        return self.b.js(ROW, name)

    def line_pill(self):
        """The status line's pill: (text, classes)."""
        return tuple(self.b.js("const p = document.querySelector('#step3 [data-part=line] .pill');"
                               "return p ? [p.textContent, p.className] : [null, null];"))

    def sync_now(self):
        """Clicks "Sync now" and waits until the service has seen the cycle it started."""
        hellos = len(self.service.requests("/api/v1/agent/hello"))
        self.b.driver.find_element(By.ID, "sync-now").click()
        wait_for(lambda: len(self.service.requests("/api/v1/agent/hello")) > hellos, 30, "the cycle to start")

    def drawn(self, condition, timeout=60, what="the page", idle=True):
        """Waits for `condition` of the page, running the page's own refresh before each look;
        with `idle`, only once the page shows no check running (what a cycle shows while it
        runs is not yet its outcome)."""
        def look():
            self.b.refreshes(1)
            return (not idle or self.line_pill()[0] != "working") and condition()
        return wait_for(look, timeout, what + (" after the check" if idle else ""))

    def no_sideways_scroll_at_400(self):
        self.b.viewport(400)
        widths = self.b.js(WIDTHS)
        self.b.clear_viewport()
        self.assertEqual(widths["inner"], 400)
        self.assertEqual(widths["scroll"], widths["window"], "no sideways scroll at 400 px")

    def screenshots(self, what):
        for width in (1280, 400):
            self.b.screenshot(os.path.join(context.results, f"CyclePageTest.{what}_{width}.png"), width)

    def opened(self):
        """What the stand-in xdg-open was asked to open, one argument list per call."""
        if not os.path.exists(self.opened_log):
            return []
        with open(self.opened_log) as f:
            return [json.loads(line) for line in f]

    def lock(self, folder):
        """Makes `folder` refuse new entries, as a folder the user may not write to: read-only
        permissions, or for root (whom permissions do not stop) the immutable attribute. The
        folder is unlocked again after the test whatever happens; the returned function unlocks
        it earlier."""
        if os.geteuid() != 0:
            mode = stat.S_IMODE(os.stat(folder).st_mode)
            os.chmod(folder, 0o555)
            restore = lambda: os.chmod(folder, mode)  # noqa: E731
        else:
            made = subprocess.run(["chattr", "+i", folder], capture_output=True, text=True)
            if made.returncode != 0:
                self.skipTest("running as root, where permissions do not stop the agent, and "
                              f"chattr +i cannot lock a folder here: {made.stderr.strip()}")
            restore = lambda: subprocess.run(["chattr", "-i", folder], check=True)  # noqa: E731
        done = []

        def unlock():
            if not done:
                done.append(True)
                restore()
        self.addCleanup(unlock)
        return unlock

    # -- the tests --

    def test_a_download_shows_its_progress_and_an_update_asks_for_a_restart_of_dcs(self):
        b, a = self.b, self.agent
        # Started again, the agent knows of nothing that arrived since: no notice, no list.
        a.stop()
        a.start()
        b.open(a.url + "/")
        wait_for(lambda: self.row(TIGER[1]) and self.row(TIGER[1])["pill"] == "on this PC", 30, "the pool table")
        self.assertEqual(b.text("#step3 [data-part=arrived]"), "")
        self.assertEqual(b.text("#step3 [data-part=recent]"), "")

        # Version 2 of a livery on this PC: the list tells it, and DCS must be restarted to see it.
        self.publish(TIGER, "-- Tiger Meet, version 2\n" + "y" * 1800)
        self.sync_now()
        recent = self.drawn(lambda: b.js("return [...document.querySelectorAll('#step3 ul.recent li')]"
                                         ".map(l => l.innerText)"), 60, "the recent changes")
        self.assertEqual(len(recent), 1, recent)
        self.assertRegex(recent[0], r"^F-16C_50 / Tiger Meet updated to v2 · \d\d:\d\d$")
        self.assertEqual(b.text("#step3 [data-part=recent] h3"), "Recent changes")
        self.assertEqual(b.text("#step3 [data-part=arrived] .notice.green"), "Restart DCS to see new liveries")
        with open(os.path.join(self.tiger, "description.lua")) as f:
            self.assertTrue(f.read().startswith("-- Tiger Meet, version 2\n"))
        self.screenshots("updated")

        # A big livery on a slow line: the bar and the row's percentage grow while it comes.
        source = os.path.join(self.folder, "big", BIG[1])
        os.makedirs(os.path.join(source, "Textures"))
        with open(os.path.join(source, "description.lua"), "w") as f:
            f.write("-- Desert Storm\n")
        with open(os.path.join(source, "Textures", "body.dds"), "wb") as f:
            f.write(os.urandom(BIG_BYTES))
        self.service.admin("POST", "/admin/faults", {"kind": "throttle", "bytes_per_second": RATE,
                                                     "count": -1, "path_prefix": "/api/v1/agent/blobs/"})
        self.service.admin("POST", "/admin/liveries/publish", {
            "pool_id": self.squad, "account_id": self.wingman, "aircraft_folder": BIG[0],
            "livery_name": BIG[1], "folder": source})
        self.sync_now()

        def moving():
            t = b.js(TRANSFER)
            if not t or not 0 < t["bar"] < 100 or "MB/s" not in t["line"]:
                return None
            return t, self.row(BIG[1])
        first, row = self.drawn(moving, 60, "the download under way, with its rate", idle=False)
        self.assertEqual(first["max"], 100)
        self.assertEqual(first["caption"], f"Downloading {BIG[0]} / {BIG[1]}")
        m = re.fullmatch(r"(\d+) % · (\d+) of 40 MB · (\d+\.\d) MB/s( · about \d+ s left)?", first["line"])
        self.assertTrue(m, first["line"])
        self.assertEqual(int(m.group(1)), first["bar"])
        self.assertEqual(row, {"pill": "downloading", "title": "", "percent": f"{first['bar']} %"})
        self.assertEqual(self.line_pill()[0], "working")
        # With the bar, the notice and the list at once, the page still fits 400 px.
        self.no_sideways_scroll_at_400()
        self.screenshots("downloading")

        # Later, at 15 % at least (6 MB), so that a download counted twice would show.
        later, row = self.drawn(lambda: (t := moving()) and t[0]["bar"] > max(first["bar"], 14) and t, 60,
                                "a larger percentage", idle=False)
        self.assertEqual(row["percent"], f"{later['bar']} %")
        # The downloaded figure, drawn from the same answer, counts the bytes in flight once.
        done = int(re.match(r"\d+ % · (\d+) of", later["line"]).group(1))
        self.assertLessEqual(abs(int(later["downloaded"].split()[0]) - done), 1, (later, "MB downloaded"))

        # Arrived: on this PC, and the bar and the percentage are gone.
        self.drawn(lambda: self.row(BIG[1])["pill"] == "on this PC" and b.js(TRANSFER) is None, 120,
                   "the big livery on this PC")
        self.assertIsNone(self.row(BIG[1])["percent"])
        self.assertEqual(b.text("#step3 [data-part=transfer]"), "")
        self.assertEqual(self.line_pill(), ("up to date", "pill green"))
        self.assertEqual(os.path.getsize(os.path.join(self.liveries, *BIG, "Textures", "body.dds")), BIG_BYTES)
        recent = b.js("return [...document.querySelectorAll('#step3 ul.recent li')].map(l => l.innerText)")
        self.assertEqual([r.split(" · ")[0] for r in recent],
                         [f"{BIG[0]} / {BIG[1]} installed (v1)", "F-16C_50 / Tiger Meet updated to v2"])

    def test_a_failed_install_shows_why_until_the_agent_installs_it_by_itself(self):
        b, a = self.b, self.agent
        # An update into a folder the agent may not write to fails, and the page says why.
        unlock = self.lock(self.tiger)
        self.publish(TIGER, "-- Tiger Meet, version 2\n" + "y" * 1800)
        self.sync_now()
        notice = self.drawn(lambda: b.text("#step3 [data-part=failed] .notice.amber"), 60, "the failure notice")
        failed = a.status()["status"]["failed"]
        self.assertEqual([(f["aircraft"], f["name"]) for f in failed], [TIGER])
        reason = failed[0]["reason"]
        self.assertTrue(reason)
        self.assertEqual(notice, f"1 livery could not be installed yet\nF-16C_50 / Tiger Meet: {reason}")
        self.assertEqual(self.line_pill(), ("not finished", "pill amber"))
        self.assertEqual(b.js("return document.querySelectorAll('#step3 .pill.green').length"), 1,
                         "green only for the livery that is on this PC")
        self.assertEqual(self.row(TIGER[1]), {"pill": "updating", "title": reason, "percent": None})
        self.assertEqual(self.row(HOG[1])["pill"], "on this PC")
        self.no_sideways_scroll_at_400()
        self.screenshots("install_failed")

        # Writable again: the agent tries again by itself and the page follows, with no click.
        b.spy()
        unlock()
        wait_for(lambda: self.row(TIGER[1])["pill"] == "on this PC" and b.text("#step3 [data-part=failed]") == "" and
                 self.line_pill()[0] != "working", 120, "the livery installed by the agent's retry")
        self.assertEqual(b.js("return Object.keys(window.__spy.done).concat(Object.keys(window.__spy.failed))"
                              ".filter(k => k === 'POST /api/sync')"), [], "no Sync now")
        self.assertEqual(self.line_pill(), ("up to date", "pill green"))
        self.assertEqual(a.status()["status"]["failed"], [])
        with open(os.path.join(self.tiger, "description.lua")) as f:
            self.assertTrue(f.read().startswith("-- Tiger Meet, version 2\n"))

    def start_game(self):
        """Runs a stand-in for the game: a process named DCS.exe, as Wine shows the game. It is
        ended after the test whatever happens; the returned function ends it earlier."""
        game_exe = os.path.join(self.folder, "game", "DCS.exe")
        os.makedirs(os.path.dirname(game_exe))
        shutil.copy("/bin/sleep", game_exe)
        game = subprocess.Popen([game_exe, "600"])

        def end():
            if game.poll() is None:
                game.kill()
                game.wait()
        self.addCleanup(end)
        return end

    def hold(self, path):
        """Makes the file `path` one the agent may not replace, as the game holds the files it
        loaded: the immutable attribute, which needs root. Released after the test whatever
        happens; the returned function releases it earlier."""
        if os.geteuid() != 0:
            self.skipTest("holding a file as the game does needs chattr +i, which needs root")
        made = subprocess.run(["chattr", "+i", path], capture_output=True, text=True)
        if made.returncode != 0:
            self.skipTest(f"chattr +i cannot hold a file here: {made.stderr.strip()}")
        done = []

        def release():
            if not done:
                done.append(True)
                subprocess.run(["chattr", "-i", path], check=True)
        self.addCleanup(release)
        return release

    def game_line(self):
        """What step 3 says of the game, and the label of its button (None without one)."""
        return tuple(self.b.js(
            "const p = document.querySelector('#step3 [data-part=game] .game');"
            "if (!p) return ['', null];"
            "const button = p.querySelector('button');"
            "return [p.querySelector('span').innerText, button ? button.innerText : null];"))

    def test_while_dcs_runs_downloads_slow_down_and_an_update_waits_for_it_to_close(self):
        b, a = self.b, self.agent
        release = self.hold(os.path.join(self.tiger, "description.lua"))
        end_game = self.start_game()
        self.drawn(lambda: self.game_line() == ("DCS is running: downloads slowed to 2 MB/s",
                                                         "Full speed until DCS closes"),
                   30, "the game noticed", idle=False)
        self.assertEqual(a.status()["status"]["slowed_kbps"], 2048)

        # An update of a livery whose file the game holds: it waits, and the folder is untouched.
        self.publish(TIGER, "-- Tiger Meet, version 2\n" + "y" * 1800)
        self.sync_now()
        reason = "DCS is running and holds description.lua"
        self.drawn(lambda: self.row(TIGER[1])["pill"] == "waiting for DCS to close", 60, "the livery waiting")
        self.assertEqual(self.row(TIGER[1]), {"pill": "waiting for DCS to close", "title": reason, "percent": None})
        self.assertEqual(b.text("#step3 [data-part=failed] .notice.amber"),
                         f"1 livery waits for DCS to close\nF-16C_50 / Tiger Meet: {reason}\n"
                         "It is installed by itself once DCS is closed.")
        self.assertEqual(self.line_pill(), ("waiting for DCS to close", "pill amber"))
        recent = b.js("return [...document.querySelectorAll('#step3 ul.recent li')].map(l => l.innerText)")
        self.assertEqual(sorted(r.split(" · ")[0] for r in recent),
                         ["A-10CII / Desert Hog installed (v1)", "F-16C_50 / Tiger Meet installed (v1)"],
                         "waiting is not a change")
        failed = a.status()["status"]["failed"]
        self.assertEqual([(f["aircraft"], f["name"], f["reason"], f["waiting"]) for f in failed],
                         [(*TIGER, reason, True)])
        with open(os.path.join(self.tiger, "description.lua")) as f:
            self.assertTrue(f.read().startswith("-- Tiger Meet, version 1\n"))
        self.no_sideways_scroll_at_400()
        self.screenshots("waiting_for_dcs")

        # Full speed at the user's word, until the game ends.
        b.driver.find_element(By.CSS_SELECTOR, "[data-act=full-speed]").click()
        self.drawn(lambda: self.game_line() == ("DCS is running: full speed until it closes", None), 30,
                   "full speed", idle=False)
        self.assertIsNone(a.status()["status"]["slowed_kbps"])

        # The game ends: the update goes in by itself, with no click.
        b.spy()
        end_game()
        release()
        wait_for(lambda: self.row(TIGER[1])["pill"] == "on this PC" and self.line_pill()[0] == "up to date",
                 90, "the update installed once DCS closed")
        self.assertEqual(b.js("return Object.keys(window.__spy.done).concat(Object.keys(window.__spy.failed))"
                              ".filter(k => k === 'POST /api/sync')"), [], "no Sync now")
        self.assertEqual(self.game_line(), ("", None))
        self.assertEqual(b.text("#step3 [data-part=failed]"), "")
        with open(os.path.join(self.tiger, "description.lua")) as f:
            self.assertTrue(f.read().startswith("-- Tiger Meet, version 2\n"))
        status = a.status()["status"]
        self.assertFalse(status["game_running"])
        self.assertFalse(status["full_speed"])

    def test_a_service_out_of_reach_is_told_in_plain_words_with_the_technical_text(self):
        b = self.b
        # The service stopped (and checked to end in order): the next check cannot reach it.
        self.service.stop()
        b.driver.find_element(By.ID, "sync-now").click()
        error = self.drawn(lambda: b.text("#step3 [data-part=error] .notice.red"), 60, "the error notice")
        status = self.agent.status()["status"]
        head, tech = error.split("\n")
        self.assertEqual(status["problem"], "Cannot reach the squad service")
        self.assertRegex(head, r"^Cannot reach the squad service; trying again in \d+ s$")
        self.assertEqual(tech, status["last_error"])
        self.assertEqual(self.line_pill(), ("not synced", "pill red"))
        self.screenshots("service_unreachable")

    def test_a_replaced_file_is_listed_its_folder_opens_and_the_trash_empties(self):
        b, d, a = self.b, self.b.driver, self.agent
        # The user's own edit of a file of a pool livery: the agent puts the pool's file back and
        # keeps the user's in the trash.
        edited = os.path.join(self.tiger, "description.lua")
        mine = "-- my own edit\n" + "e" * 12_330
        with open(edited, "w") as f:
            f.write(mine)
        self.sync_now()
        d.find_element(By.CSS_SELECTOR, "#step3 details.trash summary").click()
        files = self.drawn(lambda: b.js(
            "return [...document.querySelectorAll('#step3 [data-part=trash] li')].map(l =>"
            "  ['b', '.muted', '.path'].map(part => l.querySelector(part).innerText))"),
            60, "the replaced file in the list")
        self.assertEqual(len(files), 1, files)
        self.assertEqual(files[0][0], "F-16C_50 / Tiger Meet")
        self.assertRegex(files[0][1], r"^· 12 KB · \d\d:\d\d$")
        self.assertEqual(files[0][2], edited)
        self.assertEqual(b.text("#step3 details.trash summary"), "Replaced files (last 14 days) · 12 KB")
        with open(edited) as f:
            self.assertTrue(f.read().startswith("-- Tiger Meet, version 1\n"), "the pool's file is back")
        days = a.get("/api/trash").json()["days"]
        self.assertEqual(len(days), 1)
        self.assertRegex(days[0]["day"], r"^\d{4}-\d\d-\d\d$")
        day = os.path.join(a.dir, "trash", days[0]["day"])
        with open(os.path.join(day, "DCS", *TIGER, "description.lua")) as f:
            self.assertEqual(f.read(), mine)
        self.screenshots("replaced_files")

        # "Open folder" opens exactly that day's folder of the trash.
        d.find_element(By.CSS_SELECTOR, "#step3 button[data-act=trash-open]").click()
        wait_for(lambda: self.opened(), 20, "the file manager")
        self.assertEqual(self.opened(), [[day]])

        # Emptied after the question: the list says so and the day is gone from the disk.
        d.find_element(By.CSS_SELECTOR, "#step3 button[data-act=trash-empty]").click()
        question = WebDriverWait(d, 10).until(expected_conditions.alert_is_present())
        self.assertEqual(question.text, "Empty the trash? The replaced files are deleted for good.")
        question.accept()
        wait_for(lambda: b.text("#step3 [data-part=trash]") == "Nothing has been replaced.", 20,
                 "the empty trash")
        self.assertFalse(os.path.exists(day))
        self.assertEqual(b.text("#step3 details.trash summary"), "Replaced files (last 14 days) · 0 KB")

        # "Open the Liveries folder" opens the DCS folder's Liveries folder.
        d.find_element(By.CSS_SELECTOR, "#step3 button[data-act=open-root]").click()
        wait_for(lambda: len(self.opened()) == 2, 20, "the file manager again")
        self.assertEqual(self.opened(), [[day], [self.liveries]])
