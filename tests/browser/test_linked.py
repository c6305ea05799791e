"""The page of a linked PC in two pools whose aircraft, livery and pool names are long: its
layout at several window widths, its figures against its tables, and the agent stopping and
starting again under it."""

import json
import os
import re

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

import context
from harness import wait_for

SQUAD = "Corvane Squadron"
WING = "Royal Netherlands Air Force Combined Training and Evaluation Wing"
# Names as squads give them: the squad's have many words beside short aircraft folders (which
# must not be squeezed for them); the wing's aircraft folder is a single long word (a community
# mod), which may break anywhere since no column holds it whole.
LIVERIES = [
    (SQUAD, "F-16C_50", "Royal Netherlands Air Force 313 Squadron Tiger Meet 2023 Special"),
    (SQUAD, "AH-64D_BLK_II", "101st Airborne Division Screaming Eagles Desert Storm Commemorative Scheme"),
    (SQUAD, "FA-18C_hornet", "VFA-195 Dambusters CAG"),
    (WING, "VSN_F104G_Starfighter_Luftwaffe_Community_Mod_Folder", "JG 71 Richthofen"),
]
# A folder of the user's own with the name of a squad livery: that livery needs attention.
CLASH = ("FA-18C_hornet", "VFA-195 Dambusters CAG")
OWN = ("F-16C_50", "My Very Own Personal Livery With A Long Descriptive Name")
TEXT = "rgb(227, 232, 238)"  # the text colour, the same whether the agent answers or not
BANNER = "The agent is not running. Start Corvane Livery Agent again (or restart the PC)."

# What the page shows at the window's width: the document's width and the window's (beside
# its scroll bar, and with it), the
# header's background, pills that reach out of their card, words broken inside although they
# fit their cell whole, and the narrowest aircraft cell.
MEASURE = r"""
const out = {scroll: document.documentElement.scrollWidth, window: document.documentElement.clientWidth,
             inner: window.innerWidth,
             header: getComputedStyle(document.querySelector('header')).backgroundColor,
             outside: [], broken: [], aircraft: []};
for (const pill of document.querySelectorAll('main .pill')) {
  const p = pill.getBoundingClientRect(), c = pill.closest('.card').getBoundingClientRect();
  if (p.left < c.left - 0.5 || p.right > c.right + 0.5 || p.top < c.top - 0.5 || p.bottom > c.bottom + 0.5) {
    out.outside.push(pill.textContent + ' at ' + [p.left, p.right] + ' in ' + [c.left, c.right]);
  }
}
const probe = document.createElement('span');
probe.style.whiteSpace = 'nowrap';
probe.style.position = 'absolute';
document.body.appendChild(probe);
for (const cell of document.querySelectorAll('#step3 td.aircraft, #step3 td.name, #step4 td.name')) {
  const s = getComputedStyle(cell);
  const room = cell.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
  if (cell.classList.contains('aircraft')) out.aircraft.push(cell.getBoundingClientRect().width);
  const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
  for (let node; (node = walk.nextNode());) {
    if (node.parentElement.closest('.pill')) continue;
    // A livery name may break after a hyphen ("VFA-/195") as text does; an aircraft folder not.
    const words = cell.classList.contains('aircraft') ? /\S+/g : /[^\s-]+/g;
    for (const m of node.data.matchAll(words)) {
      const range = document.createRange();
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      if ([...range.getClientRects()].filter((r) => r.width > 0).length < 2) continue;
      probe.style.font = getComputedStyle(node.parentElement).font;
      probe.textContent = m[0];
      if (probe.getBoundingClientRect().width <= room) out.broken.push(m[0] + ' in ' + room + ' px');
    }
  }
}
probe.remove();
out.aircraft = Math.min(...out.aircraft);
return out;"""


class LinkedPageTest(context.PageTest):
    """Each test starts with an agent linked as "pilot", a member of both pools, with the
    pools' liveries on this PC (one of them clashing with a folder of pilot's own) and one
    livery of pilot's own shared into the squad; the page shows both pool tables."""

    def setUp(self):
        super().setUp()
        s = self.service
        self.pilot = s.account("pilot")
        self.wingman = s.account("wingman")
        self.squad = s.pool(SQUAD)
        pools = {SQUAD: self.squad, WING: s.pool(WING)}
        for pool in pools.values():
            s.member(pool, self.wingman, "owner")
            s.member(pool, self.pilot)
        for pool, aircraft, name in LIVERIES:
            s.publish(pools[pool], self.wingman, aircraft, name, "-- " + name + "\n" + "x" * 1500)

        agent = self.agent = self.new_agent()
        agent.write(f"Saved Games/DCS/Liveries/{CLASH[0]}/{CLASH[1]}/description.lua", "-- mine")
        agent.write(f"Saved Games/DCS/Liveries/{OWN[0]}/{OWN[1]}/description.lua", "-- own")
        agent.start()
        agent.link(self.pilot)
        path = [l["path"] for l in agent.get("/api/local").json()["liveries"] if l["name"] == OWN[1]][0]
        shared = agent.post("/api/share", {"action": "add", "pool_id": self.squad, "aircraft": OWN[0],
                                           "name": OWN[1], "path": path})
        self.assertEqual(shared.status, 200, shared.body)
        b = self.b
        b.open(agent.url + "/")
        wait_for(lambda: len(b.driver.find_elements(By.CSS_SELECTOR, "#step3 h3.pool-head")) == 2, 30,
                 "both pool tables")
        wait_for(lambda: b.driver.find_elements(By.CSS_SELECTOR, "#step4 .pill"), 30, "step 4's share pill")

    def cycle(self):
        """Asks the agent for a check, waits for it to end, lets the page draw what it left
        and returns the agent's status record."""
        hellos = len(self.service.requests("/api/v1/agent/hello"))
        self.assertEqual(self.agent.post("/api/sync").status, 200)
        wait_for(lambda: len(self.service.requests("/api/v1/agent/hello")) > hellos, 20, "a check")
        wait_for(lambda: not self.agent.status()["status"]["running"], 60, "the check to end")
        self.b.refreshes(2)
        return self.agent.status()["status"]

    def figures(self):
        return self.b.js("return [...document.querySelectorAll('#step3 .figure')].map(f => f.innerText.replace('\\n', ' '))")

    def table_figures(self):
        """The figures as the drawn pool tables count them: pills of liveries on this PC (the
        user's own, shared from it or not, too), pills of liveries still to come, pills "needs
        attention"."""
        return self.b.js("""
            const pills = [...document.querySelectorAll('#step3 [data-part=pools] td.right > :first-child')]
                .map(p => p.textContent);
            const count = (words) => pills.filter(p => words.includes(p)).length;
            return [count(['on this PC', 'shared', 'not shared from this PC']), count(['downloading', 'updating', 'uploading']),
                    count(['needs attention'])];""")

    def test_the_page_fits_every_window_from_360_pixels(self):
        b = self.b
        for width in (1280, 700, 400, 360):
            with self.subTest(width=width):
                b.viewport(width)
                b.refreshes(1)
                m = b.js(MEASURE)
                self.assertEqual(m["inner"], width)
                self.assertEqual(m["scroll"], m["window"], "no sideways scroll")
                self.assertEqual(m["header"], "rgb(14, 18, 22)", "an opaque header")
                self.assertEqual(m["outside"], [], "pills out of their card")
                self.assertEqual(m["broken"], [], "words broken although they fit")
                self.assertGreaterEqual(m["aircraft"], 150, "the aircraft column's width (10em)")
                if width in (1280, 400):
                    b.screenshot(os.path.join(context.results, f"LinkedPageTest.width_{width}.png"), width)
        # The long single-word aircraft folder breaks where it must, but not letter by letter.
        b.viewport(360)
        lines = b.js("""
            const cell = [...document.querySelectorAll('#step3 td.aircraft')].find(c => c.innerText.startsWith('VSN_'));
            return Math.round(cell.querySelector('b').getBoundingClientRect().height /
                              parseFloat(getComputedStyle(cell).lineHeight));""")
        self.assertLessEqual(lines, 6)

    def test_the_figures_agree_with_the_pool_tables(self):
        b, s = self.b, self.service
        # A livery that cannot be downloaded: its row stays "downloading".
        s.admin("POST", "/admin/faults", {"kind": "status", "status": 500, "count": -1,
                                          "path_prefix": "/api/v1/agent/blobs/"})
        s.publish(self.squad, self.wingman, "MiG-29A", "Fulcrum Grey", "-- grey\n" + "y" * 2000)
        t = self.cycle()
        table = self.table_figures()
        self.assertEqual(table, [4, 1, 1], "installed (pilot's own shared one too), to come, needing attention")
        self.assertEqual(self.figures(), [f"{table[0]} on this PC", f"{table[1]} downloading",
                                          f"{table[2]} need attention",
                                          f"{context.size_text(t['bytes_down'])} downloaded"])
        self.assertEqual(b.text("#step3 [data-part=line]").split(" · ")[0], context.sync_pill(t))

        # A check that fails: the pill says so, and the notice tells it in plain words, when to
        # expect the next try, and the technical text.
        s.admin("POST", "/admin/faults", {"kind": "status", "status": 500, "count": -1,
                                          "path_prefix": "/api/v1/agent/sync"})
        t = self.cycle()
        self.assertTrue(t["last_error"])
        self.assertRegex(b.text("#step3 [data-part=line]"), r"^not synced · last check ")
        head, tech = b.text("#step3 [data-part=error] .notice.red").split("\n")
        self.assertRegex(head, "^" + re.escape(t.get("problem") or "The last check failed") +
                         r"; trying again (in \d+ s|in \d+ min|soon)$")
        self.assertEqual(tech, t["last_error"])
        self.assertEqual(self.table_figures(), table)
        self.assertEqual(self.figures()[:3], [f"{table[0]} on this PC", f"{table[1]} downloading",
                                              f"{table[2]} need attention"])

        # The figures follow the tables, not the status counters: with other counters they
        # stay; without a pool list the counters stand in.
        b.spy()
        b.js("""
            const real = window.fetch;
            window.fetch = async (path, options) => {
              const answer = await real(path, options);
              if (path !== '/api/status') return answer;
              const body = await answer.json();
              Object.assign(body.status, {installed: 41, pending: 42, conflicts: 43});
              return new Response(JSON.stringify(body), {status: 200});
            };""")
        b.refreshes(2)
        self.assertEqual(self.figures()[:3], [f"{table[0]} on this PC", f"{table[1]} downloading",
                                              f"{table[2]} need attention"])
        b.js("window.__spy.fail['GET /api/pools'] = 'pools broke';")
        b.refreshes(2)
        self.assertEqual(self.figures()[:3], ["41 on this PC", "42 downloading", "43 need attention"])

    def test_a_stopped_agent_shows_a_banner_until_it_answers_again(self):
        b, d = self.b, self.b.driver
        b.spy()
        # The banner's state whenever it is set, with the failed requests counted by then.
        b.js("""
            const spy = window.__spy;
            spy.banner = [];
            new MutationObserver(() => spy.banner.push({shown: !document.getElementById('offline').hidden,
                status: spy.failed['GET /api/status'] || 0, sync: spy.failed['POST /api/sync'] || 0}))
                .observe(document.getElementById('offline'), {attributes: true});""")
        state = """
            const main = document.querySelector('main');
            return {banner: document.getElementById('offline').hidden ? null : document.getElementById('offline').innerText,
                    inert: main.inert, sync: document.getElementById('sync-now').disabled,
                    text: getComputedStyle(document.querySelector('#step1 .content')).color,
                    looks: [...document.querySelectorAll('#sync-now, main button, main input, main .switch')]
                        .map(e => getComputedStyle(e).opacity).filter((o, i, all) => all.indexOf(o) === i)};"""
        self.assertEqual(b.js(state), {"banner": None, "inert": False, "sync": False, "text": TEXT, "looks": ["1"]})

        # "Sync now" against the stopped agent: the banner comes without waiting for a second
        # failed refresh. The refreshes of the page's timer are held back while the agent
        # stops (however long that takes), so that none fails before the click.
        b.js("window.__spy.hold['GET /api/status'] = true;")
        self.agent.stop()
        b.js("window.__spy.hold = {};")
        d.find_element(By.ID, "sync-now").click()
        wait_for(lambda: b.js(state)["banner"], 20, "the banner")
        first = b.js("return window.__spy.banner.find(e => e.shown)")
        self.assertEqual(first["sync"], 1)
        self.assertLessEqual(first["status"], 1)
        b.js("window.__spy.held.splice(0).forEach(r => r());")
        self.assertEqual(b.js(state), {"banner": BANNER, "inert": True, "sync": True, "text": TEXT, "looks": ["0.4"]})
        b.screenshot(os.path.join(context.results, "LinkedPageTest.agent_stopped.png"))

        # A click on a tick box or a switch does nothing.
        posts = b.js("return Object.keys(window.__spy.done).concat(Object.keys(window.__spy.failed))"
                     ".filter(k => k.startsWith('POST') && k !== 'POST /api/sync')")
        for selector in ("#step4 input[data-act=share]", "#step3 input[data-act=root]"):
            box = d.find_element(By.CSS_SELECTOR, selector)
            checked = box.is_selected()
            ActionChains(d).move_to_element(box).click().perform()
            self.assertEqual(box.is_selected(), checked, selector)
        self.assertEqual(b.js("return Object.keys(window.__spy.done).concat(Object.keys(window.__spy.failed))"
                              ".filter(k => k.startsWith('POST') && k !== 'POST /api/sync')"), posts)
        b.refreshes(2)
        self.assertEqual(b.js(state)["banner"], BANNER)

        # Started again in the same folder on the same port: the banner goes by itself.
        self.agent.start()
        wait_for(lambda: b.js(state)["banner"] is None, 30, "the banner to go")
        self.assertEqual(b.js(state), {"banner": None, "inert": False, "sync": False, "text": TEXT, "looks": ["1"]})
        b.wait_card(1, "done", "Linked as pilot.")

    def test_open_the_liveries_folder_posts_the_folder_and_shows_a_refusal(self):
        b, d = self.b, self.b.driver
        b.spy()
        roots = self.agent.get("/api/roots").json()
        buttons = b.js("return [...document.querySelectorAll('#step3 .folder')].map(f =>"
                       "  [f.querySelector('.switch').innerText.trim(), f.querySelector('button').innerText])")
        self.assertEqual(buttons, [[r["variant"], "Open the Liveries folder"] for r in roots])
        b.js("window.__spy.fail['POST /api/roots/open'] = 'that is not a DCS folder on this PC\\n';")
        d.find_element(By.CSS_SELECTOR, "#step3 button[data-act=open-root]").click()
        alert = WebDriverWait(d, 10).until(expected_conditions.alert_is_present())
        self.assertEqual(alert.text, "that is not a DCS folder on this PC")
        alert.accept()
        self.assertEqual(json.loads(b.js("return window.__spy.sent['POST /api/roots/open']")),
                         {"path": roots[0]["path"]})

    def test_replaced_files_are_asked_for_only_while_their_section_is_open(self):
        b, d = self.b, self.b.driver
        b.spy()
        asked = "return window.__spy.done['GET /api/trash'] || 0"
        box = d.find_element(By.CSS_SELECTOR, "#step3 details.trash")
        self.assertEqual(box.find_element(By.TAG_NAME, "summary").text, "Replaced files (last 14 days)")
        self.assertIsNone(box.get_attribute("open"))
        b.refreshes(2)
        self.assertEqual(b.js(asked), 0, "closed: not asked for")

        # Opened while every refresh is held back: the list is asked for at once, by the
        # opening itself.
        b.js("window.__spy.fail['GET /api/trash'] = 'trash broke'; window.__spy.hold['GET /api/status'] = true;")
        box.find_element(By.TAG_NAME, "summary").click()
        wait_for(lambda: b.text("#step3 [data-part=trash]") == "Could not list the replaced files: trash broke",
                 10, "the failure notice")
        self.assertEqual(b.js(asked), 1, "asked for once when opened")
        b.js("window.__spy.hold = {}; window.__spy.held.splice(0).forEach(r => r());")
        b.refreshes(1)
        self.assertGreaterEqual(b.js(asked), 2, "and again with each refresh while open")

        box.find_element(By.TAG_NAME, "summary").click()
        b.refreshes(1)
        closed = b.js(asked)
        b.refreshes(2)
        self.assertEqual(b.js(asked), closed, "closed again: not asked for")
