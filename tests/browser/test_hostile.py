"""Hostile data: pool, livery, user, folder and reason texts holding markup, quotes and
ampersands, and a javascript: link address from the service. Everything must show as text;
no script may run (each would set window.__crvPwned) and the console stays clean."""

import json
import os

from selenium.webdriver.common.by import By

import context
from context import pill
from harness import wait_for

RUN = "window.__crvPwned=1"
USER = f'<img src=x onerror="{RUN}">Eve & \'Mallory\' "x"'
SQUAD = f'<script>{RUN}</script>Squad "A" & \'B\''
WING = f"<b onmouseover={RUN}>Wing</b> &amp;"
AIRCRAFT = f"<img src=x onerror={RUN}>"
NAME = f'"><script>{RUN}</script>&amp;'
QUOTED = 'Tom & Jerry\'s "Skin"'
MINE = f"<svg onload={RUN}>"
REASON = f'<img src=x onerror={RUN}> & "quoted" \'single\''
TOOLTIP = f'"><img src=x onerror={RUN}>'
SHARE_ERROR = f"<img src=x onerror={RUN}> upload & \"failed\""
VARIANT = "DCS.<b>&'x"
LOCAL_AIRCRAFT = f"<img src=x onerror={RUN}>"
LOCAL_NAME = "\"'&<i>x<i>"
LINK = f"javascript:{RUN}"


class HostileDataTest(context.PageTest):
    def setUp(self):
        super().setUp()
        s = self.service
        user = s.account(USER)
        crew = s.account("crew & co")
        squad = s.pool(SQUAD)
        wing = s.pool(WING)
        s.member(squad, user)
        s.member(squad, crew, "owner")
        s.member(wing, user, "admin")
        hostile = s.publish(squad, crew, AIRCRAFT, NAME)
        s.publish(squad, crew, "F-16C_50", QUOTED)
        s.publish(squad, user, "A-10CII", MINE)

        agent = self.agent = self.new_agent()
        local = f"Saved Games/{VARIANT}/Liveries/{LOCAL_AIRCRAFT}/{LOCAL_NAME}"
        path = os.path.dirname(agent.write(local + "/description.lua", "-- hostile"))
        # What an earlier run of the agent remembered: conflicts whose reasons carry markup (one
        # for a livery no pool offers any more, which the first cycle ends) and a failed share.
        agent.write("agent/state.json", json.dumps({
            "managed": {},
            "shares": [{"pool_id": squad, "aircraft": LOCAL_AIRCRAFT, "name": LOCAL_NAME,
                        "path": path, "last_manifest_hash": "", "last_error": SHARE_ERROR}],
            "conflicts": [
                {"pool_id": squad, "livery_id": 999999999, "aircraft": AIRCRAFT, "name": NAME,
                 "reason": REASON},
                {"pool_id": squad, "livery_id": hostile["livery_id"], "aircraft": AIRCRAFT,
                 "name": NAME, "reason": TOOLTIP}],
            "last_sync": "", "last_etag": ""}, indent=1))
        s.admin("POST", "/admin/settings", {"link_url": LINK})
        s.hold_first_link_poll()
        agent.start()
        b = self.b
        b.open(agent.url + "/")
        b.wait_card(1, "active", "Get a link code")
        b.driver.find_element(By.CSS_SELECTOR, "button[data-act=link-start]").click()
        code = wait_for(lambda: b.text("#link-code"), 30, "the link code")
        self.step1_with_code = b.card(1)[2]
        self.step1_links = b.js("return [...document.querySelectorAll('#step1 a')].length")
        b.screenshot(os.path.join(context.results, "HostileDataTest.javascript_link.png"))
        s.approve(code, user)
        b.wait_card(1, "done", "Linked as", timeout=40)
        wait_for(lambda: len(b.driver.find_elements(By.CSS_SELECTOR, "#step3 h3.pool-head")) == 2, 30,
                 "the pool tables")
        wait_for(lambda: b.driver.find_elements(By.CSS_SELECTOR, "#step4 select"), 20, "step 4")
        agent.wait_cycle()
        b.refreshes(2)

    def test_hostile_data(self):
        # One page, read three ways; each way is a sub-test of its own and runs whatever the
        # others found.
        for check in (self.check_a_javascript_link_is_shown_as_text,
                      self.check_nothing_runs_and_nothing_active_is_made_from_the_data,
                      self.check_every_text_shows_as_text):
            with self.subTest(check.__name__):
                check()

    def check_a_javascript_link_is_shown_as_text(self):
        self.assertEqual(self.step1_links, 0)
        self.assertIn(f"Open the website and enter it: {LINK}", self.step1_with_code)

    def check_nothing_runs_and_nothing_active_is_made_from_the_data(self):
        b = self.b
        self.assertEqual(b.js("return typeof window.__crvPwned"), "undefined")
        self.assertEqual(b.js("return document.scripts.length"), 1)
        self.assertEqual(b.js("return [...document.images].map(i => i.className)"), ["logo"])
        self.assertEqual(b.js("return document.querySelectorAll('svg, iframe, object, embed, b[onmouseover]').length"), 0)
        handlers = b.js("return [...document.querySelectorAll('*')].flatMap(e =>"
                        "  [...e.attributes].filter(a => a.name.startsWith('on')).map(a => e.tagName + ' ' + a.name));")
        self.assertEqual(handlers, [])
        hrefs = b.js("return [...document.querySelectorAll('a')].map(a => a.href)")
        self.assertTrue(all(h.startswith(("http://", "https://")) for h in hrefs), hrefs)
        # Hovering over the hostile texts runs nothing either.
        for el in b.driver.find_elements(By.CSS_SELECTOR, "#step3 td, #step3 h3, #step4 td"):
            b.driver.execute_script("arguments[0].dispatchEvent(new MouseEvent('mouseover', {bubbles: true}))", el)
        self.assertEqual(b.js("return typeof window.__crvPwned"), "undefined")
        self.assertEqual([e for e in b.console() if e["level"] != "INFO"], [])

    def check_every_text_shows_as_text(self):
        b = self.b
        page = b.js("return document.body.innerText")
        for text in [USER, SQUAD, WING, AIRCRAFT, NAME, QUOTED, MINE, f"({VARIANT})", LOCAL_NAME]:
            with self.subTest(text):
                self.assertIn(text, page)

        # The texts the page shows are the ones the agent answered.
        pools = self.agent.get("/api/pools").json()
        local = self.agent.get("/api/local").json()
        # The remembered conflict of a livery no pool offers ended with the first cycle.
        self.assertNotIn(999999999, [c["livery_id"] for c in local["conflicts"]])
        self.assertNotIn(REASON, page)
        self.assertEqual([p["name"] for p in pools], [SQUAD, WING])
        heads = [h.text for h in b.driver.find_elements(By.CSS_SELECTOR, "#step3 h3.pool-head")]
        self.assertEqual(heads[1], f"{WING} · 0 liveries, 0 on this PC · you run this pool")
        rows = b.js("return [...document.querySelectorAll('#step3 table tr')].map(r =>"
                    "  [r.cells[0].innerText, r.cells[1].innerText, r.cells[3].innerText,"
                    "   r.cells[3].firstElementChild.title]);")
        self.assertEqual(rows, [[l["aircraft"], l["name"] + (" yours" if l["mine"] else ""),
                                 pill(l["state"])[0], l.get("reason", "")]
                                for l in pools[0]["liveries"]])
        notices = [n.text for n in b.driver.find_elements(By.CSS_SELECTOR, "#step3 [data-part=conflicts] .notice")]
        self.assertEqual(notices, [f"{c['aircraft']} / {c['name']}: {c['reason']}\nFix: rename or move your own "
                                   "folder with that name, then click Sync now. Or untick this livery on the website."
                                   for c in local["conflicts"]])
        self.assertEqual([o.text for o in b.driver.find_elements(By.CSS_SELECTOR, "#step4 option")], [SQUAD, WING])
        share = local["shares"][0]
        row = b.js("return [...document.querySelectorAll('#step4 tr')].map(r => r.innerText.trim())")
        want = LOCAL_NAME + f" ({VARIANT})\t" + context.share_pill(share)
        if share["error"]:
            want += " " + share["error"]
        self.assertEqual(row, [want])
        self.assertIn(f"linked to account {USER}", b.js("return document.getElementById('log').textContent"))
