"""A new user's way through the page, one step per test: a fresh agent, the notice of a damaged
state file, a link code, linking on the service's link page, the DCS folder switches before
joining a pool and after, pools and their pills, sharing with tick
boxes, a refused action, the failure texts, "Sync now" and the log, an old refresh answer
arriving late, unlinking, and the agent going away. The numbers give the order of the way; each
test starts with an agent of its own and gets to its step by itself, so they pass in any order."""

import json
import os
import re

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import Select, WebDriverWait

import context
from context import pill, share_pill, size_text
from harness import wait_for

SQUAD = "Corvane Squadron"
WING = "Training Wing"
# The notes under the DCS folder switches: with several folders, and with every one off.
SEVERAL = ("Squad liveries go into every folder that is switched on. Switch one off and the "
           "agent leaves it alone: nothing is added there or removed from it.")
EVERY_OFF = ("Every DCS folder is switched off, so nothing is downloaded. Switch one on to "
             "receive the squad’s liveries.")
# What the agent tells of a state file it could not read and set aside.
DAMAGED = ("Your sync state was damaged and set aside as state.json.corrupt; shares must be "
           "ticked again")
# The document's width against the window's.
WIDTHS = "return [document.documentElement.scrollWidth, document.documentElement.clientWidth];"


class FlowTest(context.PageTest):
    """Each test starts with a fresh agent that is not linked, on a service where "wingman" owns
    two pools and shared four liveries (one withdrawn), and "pilot" is in no pool; the agent's
    Saved Games hold the user's own liveries and one a pool installed earlier. A test that needs
    a later point of the way gets there by itself (link, join)."""

    def setUp(self):
        super().setUp()
        s = self.service
        self.pilot = s.account("pilot")
        wingman = s.account("wingman")
        self.squad = s.pool(SQUAD)
        self.wing = s.pool(WING)
        s.member(self.squad, wingman, "owner")
        for aircraft, name in [("FA-18C_hornet", "Grey Ghost"), ("F-16C_50", "Tiger Meet"),
                               ("A-10CII", "Desert Hog"), ("Su-27", "Old Flanker")]:
            version = s.publish(self.squad, wingman, aircraft, name, "-- " + name + "\n" + "x" * 1500)
            if name == "Old Flanker":
                s.admin("POST", f"/admin/liveries/{version['livery_id']}/status", {"status": "withdrawn"})

        agent = self.agent = self.new_agent()
        agent.write("Saved Games/DCS/Liveries/F-16C_50/My Skin/description.lua", "-- mine")
        agent.write("Saved Games/DCS/Liveries/F-16C_50/Night Skin/description.lua", "-- night")
        agent.write("Saved Games/DCS.openbeta/Liveries/A-10CII/Beta Hog/description.lua", "-- beta")
        # A folder a pool installed earlier: it carries the agent's marker file.
        managed = "Saved Games/DCS/Liveries/FA-18C_hornet/Grey Ghost Old"
        agent.write(managed + "/description.lua", "-- old")
        agent.write(managed + "/.crv.json", json.dumps({
            "pool_id": self.squad, "livery_id": 424242, "version_id": 1,
            "manifest_hash": "0" * 64, "agent": "0.1.11"}))
        agent.start()
        self.b.open(agent.url + "/")
        # The page draws its steps after its first answers arrive.
        self.b.wait_card(1, "active", "Get a link code")

    def join(self):
        """Makes pilot a member of the squad (with A-10CII left out) and an admin of the wing,
        with a livery of pilot's own in the squad."""
        s = self.service
        s.member(self.squad, self.pilot)
        s.member(self.wing, self.pilot, "admin")
        s.admin("POST", "/admin/exclusions", {"pool_id": self.squad, "account_id": self.pilot,
                                              "aircraft_folder": "a-10cii"})
        s.publish(self.squad, self.pilot, "F-16C_50", "Pilot Old Skin")

    def link_and_join(self):
        """Gets to where the page shows pilot's pools: joins, links the agent as pilot through
        its page's requests, and waits for the page to show both pool tables."""
        self.join()
        self.agent.link(self.pilot)
        self.b.refreshes(2)
        self.b.wait_card(2, "done")
        self.assertEqual(len(self.b.driver.find_elements(By.CSS_SELECTOR, "#step3 h3.pool-head")), 2)

    # -- helpers --

    def status(self):
        return self.agent.get("/api/status").json()

    def local(self):
        return self.agent.get("/api/local").json()

    # Step 4 rows are looked up in one script each, since a redraw may replace them at any time.
    ROW = """
        const row = [...document.querySelectorAll('#step4 tr')].find(r =>
            r.cells[1] && r.cells[1].innerText.trim().startsWith(arguments[0]));
        if (!row) return null;
        const box = row.querySelector('input');
        return {text: row.innerText.trim().replace(/\s+/g, ' '), checked: box.checked, enabled: !box.disabled,
                cls: row.className, box: box};"""

    def step4_row(self, name):
        """The step 4 row of the livery called `name`: text, checked, enabled, cls, box."""
        return self.b.js(self.ROW, name)

    def row_text(self, name):
        row = self.step4_row(name)
        return row and row["text"]

    def tick(self, name):
        return self.step4_row(name)["box"]

    def ticked(self, name):
        row = self.step4_row(name)
        return row is not None and row["checked"]

    def shares(self):
        return [(s["pool_id"], s["aircraft"], s["name"]) for s in self.local()["shares"]]

    def switches(self, step):
        """The DCS folder switches of step card `step`: text, checked, drawn as on, tooltip."""
        return self.b.js(
            "return [...document.querySelectorAll('#step' + arguments[0] + ' .switch')].map(s =>"
            "  [s.innerText.trim(), s.querySelector('input').checked, s.classList.contains('on'), s.title]);",
            step)

    def flip(self, variant, on):
        """Clicks the switch of the DCS folder `variant` and waits for the agent to follow."""
        # A redraw may replace the switch between finding and clicking it: then again.
        wait_for(lambda: self.b.driver.find_element(
            By.XPATH, f"//label[contains(@class,'switch')][normalize-space(.)='{variant}']").click() or True,
            10, f"a click on the {variant} switch")
        wait_for(lambda: [r["enabled"] for r in self.agent.get("/api/roots").json()
                          if r["variant"] == variant] == [on], 10, f"{variant} switched")

    def screenshots(self, name):
        """Screenshots of the page at full width and 400 pixels wide, after checking that the
        narrow page does not scroll sideways."""
        self.b.viewport(400)
        scroll, window = self.b.js(WIDTHS)
        self.assertEqual(scroll, window, "no sideways scroll at 400 pixels")
        self.b.screenshot(os.path.join(context.results, f"FlowTest.{name}.png"))
        self.b.screenshot(os.path.join(context.results, f"FlowTest.{name}_400.png"), 400)

    # -- the way through --

    def test_01_a_fresh_agent_asks_for_step_1(self):
        b = self.b
        b.wait_card(1, "active", "Get a link code")
        b.wait_card(4, "waiting", "After step 2.")
        self.assertEqual(b.card(1)[1], "1")
        self.assertEqual(b.card(2), ("waiting", "2", "After step 1."))
        self.assertEqual(b.card(3), ("waiting", "3", "After step 2."))
        self.assertEqual(b.card(4), ("waiting", "4", "After step 2."))
        self.assertIn("one-time setup", b.card(1)[2])
        self.assertEqual(b.js("return document.getElementById('state-notice').hidden"), True)

        # The header: logo, heading, version, the website link and "Sync now".
        s = self.status()
        self.assertEqual(b.driver.title, "Corvane Livery Agent")
        logo = b.js("const i = document.querySelector('header img');"
                    "return [i.src.slice(0, 22), i.naturalWidth, i.naturalHeight, i.width, i.height];")
        self.assertEqual(logo, ["data:image/png;base64,", 64, 64, 30, 30])
        self.assertEqual(b.text("header h1"), "Corvane Livery Agent")
        self.assertEqual(b.text("#version"), "v" + s["version"])
        link = b.driver.find_element(By.CSS_SELECTOR, "#website a")
        self.assertEqual(link.text, "Open the website")
        self.assertEqual(link.get_attribute("href"), self.service.url + "/")
        self.assertEqual(link.get_attribute("target"), "_blank")
        self.assertEqual(b.text("#sync-now"), "Sync now")
        self.assertEqual(b.js("return getComputedStyle(document.querySelector('header')).position"), "sticky")

        # Details: folded away, with the details line.
        self.assertEqual(b.text("#details-box summary"), "Details and log")
        self.assertEqual(b.js("return document.getElementById('details').textContent"),
                         f"Server {s['server']} · checks every {s['poll_minutes']} min · uploaded 0 KB")

        # The look: dark theme, the 860-pixel column, the type stack.
        look = b.js("const body = getComputedStyle(document.body);"
                    "const main = getComputedStyle(document.querySelector('main'));"
                    "const badge = getComputedStyle(document.querySelector('#step1 .badge'));"
                    "return [body.backgroundColor, body.fontSize, body.fontFamily, main.maxWidth,"
                    "        badge.backgroundColor, getComputedStyle(document.getElementById('step2')).opacity];")
        self.assertEqual(look[:2], ["rgb(14, 18, 22)", "15px"])
        self.assertTrue(look[2].startswith('Bahnschrift, "Segoe UI", system-ui'), look[2])
        self.assertEqual(look[3:], ["860px", "rgb(255, 122, 26)", "0.45"])
        self.assertEqual(b.console(), [])

    def test_01b_a_damaged_state_file_is_told_above_the_steps_until_dismissed(self):
        b, agent = self.b, self.agent
        agent.stop()
        agent.write("agent/state.json", '{"managed": {"garbage')
        agent.start()
        self.assertEqual(agent.status()["status"]["state_notice"], DAMAGED)
        b.open(agent.url + "/")
        b.spy()
        b.wait_card(1, "active", "Get a link code")
        notice = """
            const n = document.getElementById('state-notice');
            if (n.hidden) return null;
            return {text: n.querySelector('.text').innerText, button: n.querySelector('button').innerText,
                    cls: n.className, colour: getComputedStyle(n).color,
                    above: n.getBoundingClientRect().bottom <= document.getElementById('step1').getBoundingClientRect().top};"""
        want = {"text": DAMAGED, "button": "OK", "cls": "notice amber state-notice",
                "colour": "rgb(255, 176, 32)", "above": True}
        self.assertEqual(wait_for(lambda: b.js(notice), 10, "the notice"), want)
        b.refreshes(2)
        self.assertEqual(b.js(notice), want, "it stays until dismissed")
        self.screenshots("state_notice")

        b.driver.find_element(By.CSS_SELECTOR, "#state-notice button").click()
        wait_for(lambda: b.js(notice) is None, 10, "the notice to go")
        self.assertEqual(b.js("return window.__spy.sent['POST /api/state-notice/dismiss']"), "{}")
        self.assertEqual(agent.status()["status"]["state_notice"], "")
        b.refreshes(2)
        self.assertIsNone(b.js(notice))
        self.assertEqual(b.card(1)[0], "active")

    def test_02_a_link_code_stays_the_same_across_refreshes(self):
        b = self.b
        b.driver.find_element(By.CSS_SELECTOR, "button[data-act=link-start]").click()
        code = wait_for(lambda: b.text("#link-code"), 30, "the link code")
        b.refreshes(3)
        self.assertEqual(b.text("#link-code"), code)
        self.assertEqual(self.agent.post("/api/link/status").json()["code"], code)
        self.assertEqual(b.js("return getComputedStyle(document.getElementById('link-code')).userSelect"), "all")
        text = b.card(1)[2]
        self.assertIn("Your code is", text)
        self.assertIn("It works for 10 minutes.", text)
        self.assertIn("Sign in with Discord if asked, then type the code and click Link this PC. "
                      "This page notices by itself.", text)
        link = b.driver.find_element(By.CSS_SELECTOR, "#step1 a.button")
        self.assertEqual(link.text, "Open the website and enter it")
        self.assertEqual(link.get_attribute("href"), self.service.url + "/link")
        self.assertEqual(link.get_attribute("target"), "_blank")

    def test_03_typing_the_code_on_the_link_page_links_without_a_reload(self):
        b, d = self.b, self.b.driver
        b.js("window.__sameDocument = 'yes';")
        d.find_element(By.CSS_SELECTOR, "button[data-act=link-start]").click()
        code = wait_for(lambda: b.text("#link-code"), 30, "the link code")
        href = d.find_element(By.CSS_SELECTOR, "#step1 a.button").get_attribute("href")
        page = d.current_window_handle
        d.switch_to.new_window("tab")
        try:
            d.get(href)
            Select(d.find_element(By.NAME, "account")).select_by_visible_text("pilot")
            d.find_element(By.NAME, "code").send_keys(code)
            d.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
            wait_for(lambda: "Linked" in d.find_element(By.TAG_NAME, "body").text, 20, "the link page's answer")
        finally:
            d.close()
            d.switch_to.window(page)
        b.wait_card(1, "done", "Linked as pilot.", timeout=40)
        self.assertEqual(b.card(1)[1], "✓")
        self.assertEqual(b.card(1)[2], f"Linked as pilot. This PC is called {self.status()['device_name']} "
                                       "on the website.\n\nUnlink")
        self.assertEqual(b.js("return window.__sameDocument"), "yes", "the page was not reloaded")
        # Not in a pool yet: step 2 asks to join one.
        b.wait_card(2, "active", "Join pool")
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#step2 a.button").get_attribute("href"),
                         self.service.url + "/")
        self.assertIn("My pools", b.card(2)[2])
        self.assertEqual(b.card(3), ("waiting", "3", "After step 2."))
        self.assertEqual(b.card(4), ("waiting", "4", "After step 2."))

    def test_03b_a_folder_switched_off_before_joining_stays_empty(self):
        b = self.b
        self.agent.link(self.pilot)
        b.spy()
        b.wait_card(2, "active", "Join pool")
        roots = self.agent.get("/api/roots").json()
        self.assertEqual([(r["variant"], r["enabled"]) for r in roots], [("DCS", True), ("DCS.openbeta", True)])
        wait_for(lambda: self.switches(2) == [["DCS", True, True, roots[0]["path"]],
                                              ["DCS.openbeta", True, True, roots[1]["path"]]], 10,
                 "step 2's switches")
        folders = b.text("#step2 [data-part=folders]")
        self.assertTrue(folders.startswith("DCS folders:"), folders)
        self.assertIn(SEVERAL, folders)

        self.flip("DCS.openbeta", False)
        self.assertEqual(json.loads(b.js("return window.__spy.sent['POST /api/roots/toggle']")),
                         {"path": roots[1]["path"], "enabled": False})
        wait_for(lambda: self.switches(2)[1][1:3] == [False, False], 10, "the switch drawn off")
        b.refreshes(2)
        self.assertEqual([sw[1:3] for sw in self.switches(2)], [[True, True], [False, False]])
        self.screenshots("folders_before_joining")

        # Every folder off: the same notice as in step 3.
        self.flip("DCS", False)
        wait_for(lambda: EVERY_OFF in (b.text("#step2 [data-part=folders] .notice.amber") or ""), 10,
                 "the every-folder-off notice")
        self.flip("DCS", True)

        # Once joined, step 3 carries the switches on, and the first check leaves the folder
        # switched off alone.
        self.join()
        b.driver.find_element(By.ID, "sync-now").click()
        b.wait_card(2, "done", timeout=40)
        self.assertEqual(b.card(2)[2], "")
        wait_for(lambda: [sw[1] for sw in self.switches(3)] == [True, False], 10, "step 3's switches")
        wait_for(lambda: not self.status()["status"]["running"], 60, "the cycle to end")
        liveries = os.path.join(self.agent.saved_games, "{}", "Liveries")
        self.assertTrue(os.path.isdir(os.path.join(liveries.format("DCS"), "F-16C_50", "Tiger Meet")))
        self.assertEqual(os.listdir(liveries.format("DCS.openbeta")), ["A-10CII"])

    def test_04_pools_and_liveries_appear_with_their_pills(self):
        b, s = self.b, self.service
        self.agent.link(self.pilot)
        b.refreshes(1)
        b.wait_card(2, "active", "Join pool")
        self.join()
        s.admin("POST", "/admin/settings", {"latest_agent": "0.2.0"})
        b.driver.find_element(By.ID, "sync-now").click()
        b.wait_card(2, "done", timeout=40)
        wait_for(lambda: len(b.driver.find_elements(By.CSS_SELECTOR, "#step3 h3.pool-head")) == 2, 30,
                 "two pool tables")
        wait_for(lambda: not self.status()["status"]["running"], 60, "the cycle to end")
        b.refreshes(2)

        pools = self.agent.get("/api/pools").json()
        self.assertEqual([p["name"] for p in pools], [SQUAD, WING])
        heads = [h.text for h in b.driver.find_elements(By.CSS_SELECTOR, "#step3 h3.pool-head")]
        self.assertEqual(heads, [
            f"{SQUAD} · 5 liveries, {pools[0]['installed']} on this PC",
            f"{WING} · 0 liveries, 0 on this PC · you run this pool"])
        self.assertIn("Nothing shared in this pool yet.", b.card(3)[2])

        rows = b.js("return [...document.querySelectorAll('#step3 table tr')].map(r =>"
                    "  [...r.cells].map(c => c.innerText.trim()).concat("
                    "    [r.cells[3].firstElementChild.className, r.cells[3].firstElementChild.title]));")
        want = []
        for l in pools[0]["liveries"]:
            text, colour = pill(l["state"])
            want.append([l["aircraft"], l["name"] + (" yours" if l["mine"] else ""),
                         f"v{l['version_no']} · {size_text(l['bytes'])}", text,
                         f"pill {colour}" if colour else "word", l.get("reason", "")])
        self.assertEqual(rows, want)
        by_name = {r[1]: r for r in rows}
        self.assertEqual(by_name["Desert Hog"][3:5], ["skipped", "pill grey"])
        self.assertEqual(by_name["Old Flanker"][3:5], ["withdrawn", "pill grey"])
        self.assertIn("Pilot Old Skin yours", by_name)
        self.assertEqual(b.js("return [...document.querySelectorAll('#step3 td:nth-child(2) .pill')].map(p => p.className)"),
                         ["pill grey"], "the user's own livery")

        # Figures, the state line with the last check, the update note in the header.
        t = self.status()["status"]
        figures = b.js("return [...document.querySelectorAll('#step3 .figure')].map(f => f.innerText.replace('\\n', ' '))")
        self.assertEqual(figures, [f"{t['installed']} on this PC", f"{t['pending']} downloading",
                                   f"{t['conflicts']} need attention", f"{size_text(t['bytes_down'])} downloaded"])
        line = b.text("#step3 [data-part=line]")
        self.assertRegex(line, r"^up to date · last check \d+/\d+/\d{4}, \d+:\d\d:\d\d\s[AP]M$")
        self.assertEqual(b.card(3)[0], "active" if t["conflicts"] else "done")
        self.assertEqual(b.text("#version"),
                         "v0.1.11 — update 0.2.0 available: download it again from the website")

    def test_05_folder_switches_post_and_the_page_follows(self):
        self.link_and_join()
        b = self.b
        roots = self.agent.get("/api/roots").json()
        self.assertEqual([(r["variant"], r["enabled"]) for r in roots], [("DCS", True), ("DCS.openbeta", True)])
        self.assertEqual(b.card(2)[2], "", "step 2 done: its switches went to step 3")
        wait_for(lambda: self.switches(3) == [["DCS", True, True, roots[0]["path"]],
                                              ["DCS.openbeta", True, True, roots[1]["path"]]], 10,
                 "two switches")
        self.assertTrue(b.text("#step3 [data-part=folders]").startswith("DCS folders:"))
        self.assertIn(SEVERAL, b.text("#step3 [data-part=folders]"))
        wait_for(lambda: self.step4_row("Beta Hog") is not None, 10, "the openbeta livery in step 4")

        self.flip("DCS.openbeta", False)
        wait_for(lambda: self.switches(3)[1][1:3] == [False, False], 10, "the switch to follow")
        self.assertIn(SEVERAL, b.text("#step3 [data-part=folders]"))
        log = "\n".join(self.agent.get("/api/log").json())
        self.assertIn(f"DCS folder {roots[1]['path']} switched off (left as it is)", log)
        wait_for(lambda: self.step4_row("Beta Hog") is None, 10, "step 4 to leave out the folder switched off")

        self.flip("DCS", False)
        wait_for(lambda: EVERY_OFF in (b.text("#step3 [data-part=folders] .notice.amber") or ""), 10,
                 "the every-folder-off notice")
        self.assertNotIn(SEVERAL, b.text("#step3 [data-part=folders]"))
        b.screenshot(os.path.join(context.results, "FlowTest.every_folder_off.png"))
        self.flip("DCS", True)
        self.flip("DCS.openbeta", True)
        wait_for(lambda: [s[1] for s in self.switches(3)] == [True, True], 10, "both switches on")
        wait_for(lambda: self.step4_row("Beta Hog") is not None, 10, "the openbeta livery back in step 4")

    def test_06_share_tick_boxes_post_and_survive_redraws(self):
        self.link_and_join()
        b, d = self.b, self.b.driver
        wait_for(lambda: self.step4_row("My Skin") is not None, 10, "step 4's list")
        self.assertEqual(b.card(4)[0], "active")
        select = d.find_element(By.CSS_SELECTOR, "#step4 select")
        self.assertTrue(select.is_displayed(), "two pools: the choice shows")
        self.assertEqual([o.text for o in Select(select).options], [SQUAD, WING])
        self.assertEqual(Select(select).first_selected_option.text, SQUAD)
        search = d.find_element(By.CSS_SELECTOR, "#step4 input[type=search]")
        self.assertEqual(search.get_attribute("placeholder"), "Find a livery…")
        self.assertGreaterEqual(search.size["width"], 220)

        # Groups by aircraft; the variant in brackets unless it is exactly DCS; the folder a pool
        # installed is greyed out with a disabled box.
        groups = [h.text for h in d.find_elements(By.CSS_SELECTOR, "#step4 h3")]
        self.assertEqual(groups, ["A-10CII", "F-16C_50", "FA-18C_hornet"])
        self.assertEqual(self.row_text("Beta Hog"), "Beta Hog (DCS.openbeta)")
        self.assertEqual(self.row_text("My Skin"), "My Skin")
        old = self.step4_row("Grey Ghost Old")
        self.assertEqual([old["text"], old["cls"], old["enabled"]],
                         ["Grey Ghost Old from the squad", "managed", False])
        managed = [l for l in self.local()["liveries"] if l["name"] == "Grey Ghost Old"]
        self.assertEqual([(l["managed"], l["managed_pool"]) for l in managed], [(True, self.squad)])

        # Ticking shares into the chosen pool; the box stays ticked through redraws.
        self.tick("My Skin").click()
        wait_for(lambda: (self.squad, "F-16C_50", "My Skin") in self.shares(), 10, "the share request")
        b.wait_card(4, "done")
        b.refreshes(2)
        self.assertTrue(self.ticked("My Skin"))
        share = [s for s in self.local()["shares"] if s["name"] == "My Skin"][0]
        wait_for(lambda: self.row_text("My Skin").startswith("My Skin " + share_pill(self.local()["shares"][0])),
                 10, "the share's pill")

        # The pool choice and the search text survive redraws.
        Select(d.find_element(By.CSS_SELECTOR, "#step4 select")).select_by_visible_text(WING)
        d.find_element(By.CSS_SELECTOR, "#step4 input[type=search]").send_keys("SKIN")
        wait_for(lambda: [h.text for h in d.find_elements(By.CSS_SELECTOR, "#step4 h3")] == ["F-16C_50"], 5,
                 "the search to filter")
        b.refreshes(2)
        self.assertEqual(Select(d.find_element(By.CSS_SELECTOR, "#step4 select")).first_selected_option.text, WING)
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#step4 input[type=search]").get_attribute("value"), "SKIN")
        self.assertFalse(self.ticked("My Skin"), "shared into the other pool only")
        d.find_element(By.CSS_SELECTOR, "#step4 input[type=search]").send_keys("zzz")
        wait_for(lambda: b.text("#step4 [data-part=list]") == "Nothing matches.", 5, "Nothing matches.")
        d.find_element(By.CSS_SELECTOR, "#step4 input[type=search]").send_keys(Keys.CONTROL, "a", Keys.BACKSPACE)
        Select(d.find_element(By.CSS_SELECTOR, "#step4 select")).select_by_visible_text(SQUAD)
        wait_for(lambda: self.ticked("My Skin"), 5, "the first pool's share")

        # Unticking stops sharing.
        self.tick("My Skin").click()
        wait_for(lambda: self.shares() == [], 10, "the share to go")
        b.wait_card(4, "active")
        b.refreshes(2)
        self.assertFalse(self.ticked("My Skin"))
        self.assertEqual(self.row_text("My Skin"), "My Skin")

    def test_07_a_refused_share_shows_the_agents_answer(self):
        self.link_and_join()
        b, d = self.b, self.b.driver
        b.spy()
        # Hold the list where it is, then make the folder a pool's: the agent refuses it.
        b.js("window.__spy.hold['GET /api/local'] = true;")
        wait_for(lambda: b.js("return window.__spy.held.length") > 0, 10, "a held list request")
        self.assertTrue(self.step4_row("My Skin")["enabled"])
        marker = self.agent.write("Saved Games/DCS/Liveries/F-16C_50/My Skin/.crv.json", json.dumps({
            "pool_id": self.squad, "livery_id": 434343, "version_id": 1, "manifest_hash": "1" * 64,
            "agent": "0.1.11"}))
        try:
            self.tick("My Skin").click()
            alert = WebDriverWait(d, 10).until(expected_conditions.alert_is_present())
            self.assertEqual(alert.text, "not a local livery folder (or it is managed by a pool)")
            alert.accept()
            self.assertEqual(self.shares(), [])
            b.js("window.__spy.hold['GET /api/local'] = false; window.__spy.held.splice(0).forEach(r => r());")
            wait_for(lambda: self.row_text("My Skin") == "My Skin from the squad", 10,
                     "the folder shown as the pool's")
            self.assertFalse(self.ticked("My Skin"))
        finally:
            os.remove(marker)
        wait_for(lambda: self.row_text("My Skin") == "My Skin", 10, "the folder back as the user's")

    def test_07b_a_refused_folder_switch_shows_the_agents_answer(self):
        self.link_and_join()
        b, d = self.b, self.b.driver
        b.spy()
        # Hold the switches where they are, then take the folder away: the agent refuses it.
        b.js("window.__spy.hold['GET /api/roots'] = true;")
        wait_for(lambda: b.js("return window.__spy.held.length") > 0, 10, "a held folder request")
        beta = os.path.join(self.agent.saved_games, "DCS.openbeta")
        os.rename(beta, beta + " away")
        try:
            d.find_element(By.XPATH, "//label[contains(@class,'switch')][normalize-space(.)='DCS.openbeta']").click()
            alert = WebDriverWait(d, 10).until(expected_conditions.alert_is_present())
            self.assertEqual(alert.text, "that is not a DCS folder on this PC")
            alert.accept()
        finally:
            os.rename(beta + " away", beta)
            b.js("window.__spy.hold['GET /api/roots'] = false; window.__spy.held.splice(0).forEach(r => r());")
        b.refreshes(1)
        self.assertEqual([r["enabled"] for r in self.agent.get("/api/roots").json()], [True, True])
        self.assertEqual(b.js("return [...document.querySelectorAll('#step3 .switch input')].map(i => i.checked)"),
                         [True, True])

    def test_08_failure_texts(self):
        self.link_and_join()
        b = self.b
        b.spy()
        d = self.b.driver
        d.find_element(By.CSS_SELECTOR, "#details-box summary").click()
        b.js("""Object.assign(window.__spy.fail, {'GET /api/roots': 'roots broke\\n',
                 'GET /api/pools': 'pools broke\\n', 'GET /api/log': 'log broke\\n',
                 'GET /api/local': 'local broke\\n'});""")
        try:
            b.refreshes(2)
            step3 = b.card(3)[2]
            self.assertIn("Could not read the DCS folder list: roots broke", step3)
            self.assertIn("Could not show the pool list: pools broke", step3)
            self.assertEqual(b.text("#log"), "Log unavailable: log broke")
            self.assertEqual(b.card(4), ("active", "4", "Could not list your liveries: local broke. "
                                         "Click Sync now, or quit and restart the agent."))
            self.assertEqual(b.js("return document.querySelectorAll('.notice.red').length"), 3)
            b.screenshot(os.path.join(context.results, "FlowTest.failure_texts.png"))
        finally:
            b.js("window.__spy.fail = {};")
        b.refreshes(2)
        self.assertNotIn("Could not", b.card(3)[2] + b.card(4)[2])
        self.assertNotEqual(self.step4_row("My Skin"), None)
        d.find_element(By.CSS_SELECTOR, "#details-box summary").click()

    def test_09_sync_now_and_the_log(self):
        self.agent.link(self.pilot)
        b, d = self.b, self.b.driver
        d.find_element(By.CSS_SELECTOR, "#details-box summary").click()
        hellos = len(self.service.requests("/api/v1/agent/hello"))
        d.find_element(By.ID, "sync-now").click()
        wait_for(lambda: len(self.service.requests("/api/v1/agent/hello")) > hellos, 20, "a cycle")
        wait_for(lambda: b.text("#log") == "\n".join(self.agent.get("/api/log").json()), 20,
                 "the log box to show the agent's log")
        self.assertIn("linked to account pilot", b.text("#log"))
        box = b.js("const l = document.getElementById('log'); const s = getComputedStyle(l);"
                   "return [l.scrollTop + l.clientHeight >= l.scrollHeight - 2, s.maxHeight, s.overflowY,"
                   "        s.fontFamily];")
        self.assertEqual(box[:3], [True, "260px", "auto"])
        self.assertTrue(box[3].startswith('Consolas, "Cascadia Mono"'), box[3])

    def test_10_a_late_answer_of_an_older_refresh_is_dropped(self):
        b = self.b
        b.spy()
        # Every text the version ever shows is recorded; the next status answer is held back and
        # made to carry another version, then let go after newer refreshes have drawn.
        b.js("""
            const spy = window.__spy;
            spy.versions = [];
            new MutationObserver(() => spy.versions.push(document.getElementById('version').textContent))
                .observe(document.getElementById('version'), {childList: true, subtree: true, characterData: true});
            const real = window.fetch;
            spy.stale = {held: false, release: null};
            window.fetch = async (path, options) => {
              if (path !== '/api/status' || spy.stale.armed === false) return real(path, options);
              spy.stale.armed = false;
              const body = await (await real(path, options)).json();
              body.version = '9.9.9-stale';
              await new Promise((resolve) => { spy.stale.release = resolve; spy.stale.held = true; });
              window.fetch = real;
              return new Response(JSON.stringify(body), {status: 200});
            };""")
        b.js("window.__spy.stalePromise = refresh();")
        wait_for(lambda: b.js("return window.__spy.stale.held"), 10, "a held status answer")
        b.refreshes(2)
        b.js("window.__spy.stale.release();")
        b.driver.execute_async_script("window.__spy.stalePromise.then(arguments[arguments.length - 1]);")
        self.assertNotIn("9.9.9-stale", " ".join(b.js("return window.__spy.versions")))
        self.assertTrue(b.text("#version").startswith("v0.1.11"))

    def test_11_unlink_asks_first(self):
        self.link_and_join()
        b, d = self.b, self.b.driver
        question = "Unlink this PC from your account? Nothing is deleted; syncing stops until you link again."
        d.find_element(By.CSS_SELECTOR, "button[data-act=unlink]").click()
        alert = WebDriverWait(d, 10).until(expected_conditions.alert_is_present())
        self.assertEqual(alert.text, question)
        alert.dismiss()
        b.refreshes(2)
        self.assertEqual(b.card(1)[0], "done")
        self.assertTrue(self.agent.post("/api/link/status").json()["linked"])

        d.find_element(By.CSS_SELECTOR, "button[data-act=unlink]").click()
        WebDriverWait(d, 10).until(expected_conditions.alert_is_present()).accept()
        b.wait_card(1, "active", "Get a link code", timeout=10)
        b.wait_card(2, "waiting", "After step 1.")
        self.assertFalse(self.agent.post("/api/link/status").json()["linked"])
        self.assertEqual(b.card(3), ("waiting", "3", "After step 2."))

    def test_12_a_stopped_agent_leaves_the_page_as_it_was(self):
        b = self.b
        b.spy()
        b.refreshes(1)
        before = b.html("main")
        self.agent.stop()
        # Both by its timer and when asked, the page keeps what it shows.
        failed = b.js("return window.__spy.failed['GET /api/status'] || 0")
        wait_for(lambda: b.js("return window.__spy.failed['GET /api/status'] || 0") > failed, 10,
                 "a timed refresh against the stopped agent")
        b.refreshes(2)
        self.assertGreaterEqual(b.js("return window.__spy.failed['GET /api/status']") - failed, 3)
        self.assertEqual(b.html("main"), before)
        self.assertEqual(b.card(1)[0], "active")
