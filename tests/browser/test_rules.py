"""The page's pure rules, as one table of cases run in the browser against the page's own
functions (sizes, escaping, the pill table, which addresses may become links, the small texts
the page derives from answers, and the markup of the progress, failure and change lists)."""

import json

import context

ON = {"enabled": True}
OFF = {"enabled": False}
EVERY_OFF = ("amber", "Every DCS folder is switched off, so nothing is downloaded. "
                      "Switch one on to receive the squad’s liveries.")
SEVERAL = ("muted", "Squad liveries go into every folder that is switched on. Switch one off and "
                    "the agent leaves it alone: nothing is added there or removed from it.")
UPDATE = " — update 0.2.0 available: download it again from the website"
NOW = 1714557600000  # 2024-05-01T10:00:00Z in milliseconds
TRANSFER = {"direction": "down", "aircraft": "F-16C_50", "name": "Tiger Meet", "done": 130_000_000,
            "total": 315_000_000, "rate": 6_100_000, "liveries_left": 2, "percent": 42, "seconds_left": 30}
RECENT = {"time": "2024-05-01T14:05:00Z", "aircraft": "F-16C_50", "name": "Tiger Meet", "version": 2,
          "pool_id": 3, "pool": "Corvane Squadron", "reason": ""}

# (function, arguments, expected result); results are compared as JSON.
CASES = [
    # Sizes in decimal units.
    ("sizeText", [0], "0 KB"),
    ("sizeText", [None], "0 KB"),
    ("sizeText", [400], "0 KB"),
    ("sizeText", [12_000], "12 KB"),
    ("sizeText", [12_400], "12 KB"),
    ("sizeText", [999_999], "1000 KB"),
    ("sizeText", [1_000_000], "1 MB"),
    ("sizeText", [340_000_000], "340 MB"),
    ("sizeText", [999_999_999], "1000 MB"),
    ("sizeText", [1_000_000_000], "1.00 GB"),
    ("sizeText", [1_250_000_000], "1.25 GB"),
    ("sizeText", [1_500_000_000], "1.50 GB"),
    ("sizeText", [12_345_678_901], "12.35 GB"),
    # Escaping: the five characters, absent values, and text that is already an entity.
    ("esc", ['<script>alert("x")</script>'], "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"),
    ("esc", ["Tom & Jerry's"], "Tom &amp; Jerry&#39;s"),
    ("esc", ["<img src=x onerror=alert(1)>"], "&lt;img src=x onerror=alert(1)&gt;"),
    ("esc", ["&amp;"], "&amp;amp;"),
    ("esc", [None], ""),
    ("esc", [0], "0"),
    ("esc", [False], "false"),
    ("esc", ["plain text"], "plain text"),
    # The pill table; any other word is shown as itself without colour.
    ("statePill", ["installed"], {"text": "on this PC", "colour": "green"}),
    ("statePill", ["shared"], {"text": "shared", "colour": "green"}),
    ("statePill", ["not_shared"], {"text": "not shared from this PC", "colour": "grey"}),
    ("statePill", ["updating"], {"text": "updating", "colour": "amber"}),
    ("statePill", ["downloading"], {"text": "downloading", "colour": "amber"}),
    ("statePill", ["skipped"], {"text": "skipped", "colour": "grey"}),
    ("statePill", ["conflict"], {"text": "needs attention", "colour": "red"}),
    ("statePill", ["withdrawn"], {"text": "withdrawn", "colour": "grey"}),
    ("statePill", ["uploading"], {"text": "uploading", "colour": ""}),
    ("statePill", ["Installed"], {"text": "Installed", "colour": ""}),
    ("statePill", ["constructor"], {"text": "constructor", "colour": ""}),
    ("statePill", ["__proto__"], {"text": "__proto__", "colour": ""}),
    ("statePill", [None], {"text": "", "colour": ""}),
    # Share pills, by the share entry.
    ("sharePill", [{"error": "no space", "uploading": True, "published": True}],
     {"text": "problem", "colour": "red", "note": "no space"}),
    ("sharePill", [{"error": "", "uploading": True, "published": True}], {"text": "uploading", "colour": "amber"}),
    ("sharePill", [{"error": "", "uploading": False, "published": True}], {"text": "shared", "colour": "green"}),
    ("sharePill", [{"error": "", "uploading": False, "published": False}], {"text": "queued", "colour": "amber"}),
    # Only http: and https: addresses become links, in their normalised form.
    ("linkTarget", ["http://127.0.0.1:8080/"], "http://127.0.0.1:8080/"),
    ("linkTarget", ["https://squad.example/link?a=1&b=2"], "https://squad.example/link?a=1&b=2"),
    ("linkTarget", ["HTTPS://Squad.Example"], "https://squad.example/"),
    ("linkTarget", ["https://squad.example/\"onmouseover=\"x"], "https://squad.example/%22onmouseover=%22x"),
    ("linkTarget", ["javascript:alert(1)"], ""),
    ("linkTarget", [" JavaScript:alert(1)"], ""),
    ("linkTarget", ["java\tscript:alert(1)"], ""),
    ("linkTarget", ["data:text/html,<script>alert(1)</script>"], ""),
    ("linkTarget", ["vbscript:x"], ""),
    ("linkTarget", ["ftp://files.example/"], ""),
    ("linkTarget", ["file:///etc/passwd"], ""),
    ("linkTarget", ["/link"], ""),
    ("linkTarget", ["//evil.example/"], ""),
    ("linkTarget", [""], ""),
    ("linkTarget", [None], ""),
    ("linkTarget", [42], ""),
    # The last check.
    ("lastCheckText", [""], "not yet"),
    ("lastCheckText", [None], "not yet"),
    ("lastCheckText", ["0001-01-01T00:00:00Z"], "not yet"),
    ("lastCheckText", ["2024-05-01T10:00:00Z"], "5/1/2024, 10:00:00 AM"),
    ("lastCheckText", ["2024-05-01T12:30:05.25+02:00"], "5/1/2024, 10:30:05 AM"),
    # The update note after the version.
    ("updateNote", ["0.1.11", ""], ""),
    ("updateNote", ["0.1.11", None], ""),
    ("updateNote", ["0.1.11", "0.1.11"], ""),
    ("updateNote", ["0.1.11", "0.2.0"], UPDATE),
    # Pool headings.
    ("countText", [0], "0 liveries"),
    ("countText", [1], "1 livery"),
    ("countText", [2], "2 liveries"),
    # Share keys ignore letter case.
    ("shareKey", [5, "F-16C_50", "My Skin"], "5|f-16c_50/my skin"),
    ("shareKey", ["5", "f-16c_50", "MY SKIN"], "5|f-16c_50/my skin"),
    # The note under the DCS folder switches.
    ("folderNote", [[]], {"tone": "", "text": ""}),
    ("folderNote", [[ON]], {"tone": "", "text": ""}),
    ("folderNote", [[OFF]], {"tone": EVERY_OFF[0], "text": EVERY_OFF[1]}),
    ("folderNote", [[OFF, OFF]], {"tone": EVERY_OFF[0], "text": EVERY_OFF[1]}),
    ("folderNote", [[ON, ON]], {"tone": SEVERAL[0], "text": SEVERAL[1]}),
    ("folderNote", [[ON, OFF]], {"tone": SEVERAL[0], "text": SEVERAL[1]}),
    # Step 4 groups: aircraft as written, in character-code order; the answer's order inside;
    # the search looks at "aircraft name" without regard to case.
    ("liveryGroups", [[{"aircraft": "a-10", "name": "x"}, {"aircraft": "F-16", "name": "b"},
                       {"aircraft": "B", "name": "y"}, {"aircraft": "F-16", "name": "a"}], ""],
     [["B", [{"aircraft": "B", "name": "y"}]],
      ["F-16", [{"aircraft": "F-16", "name": "b"}, {"aircraft": "F-16", "name": "a"}]],
      ["a-10", [{"aircraft": "a-10", "name": "x"}]]]),
    ("liveryGroups", [[{"aircraft": "F-16", "name": "Tiger"}, {"aircraft": "f-16", "name": "Ghost"}], "16 tig"],
     [["F-16", [{"aircraft": "F-16", "name": "Tiger"}]]]),
    ("liveryGroups", [[{"aircraft": "F-16", "name": "Tiger"}], "zzz"], []),
    ("liveryGroups", [None, ""], []),
    # Step 3's figures: from the pool list when there is one (the pools' own "installed", rows
    # still to come, rows needing attention), else from the status counters; the bytes of a
    # download in flight are in "bytes_down" already and are not added again.
    ("figureCounts", [{"installed": 9, "pending": 9, "conflicts": 9, "bytes_down": 1000,
                       "transfer": {"direction": "down", "done": 500}},
                      [{"installed": 2, "liveries": [{"state": s} for s in (
                          "installed", "installed", "downloading", "updating", "uploading", "conflict",
                          "skipped", "withdrawn")]},
                       {"installed": 1, "liveries": [{"state": "installed"}, {"state": "conflict"}]},
                       {"installed": 0}]],
     {"installed": 3, "coming": 3, "conflicts": 2, "bytes": 1000}),
    # The user's own liveries, shared from this PC or not, are in the pool's own count and are
    # neither to come nor in need of attention.
    ("figureCounts", [{"installed": 9, "pending": 9, "conflicts": 9, "bytes_down": 0},
                      [{"installed": 3, "liveries": [{"state": s, "mine": True} for s in (
                          "installed", "shared", "not_shared", "downloading")]}]],
     {"installed": 3, "coming": 1, "conflicts": 0, "bytes": 0}),
    ("figureCounts", [{"installed": 4, "pending": 5, "conflicts": 6, "bytes_down": 7, "transfer": None}, None],
     {"installed": 4, "coming": 5, "conflicts": 6, "bytes": 7}),
    ("figureCounts", [{"bytes_down": 7, "transfer": {"direction": "up", "done": 100}}, []],
     {"installed": 0, "coming": 0, "conflicts": 0, "bytes": 7}),
    ("figureCounts", [{}, None], {"installed": 0, "coming": 0, "conflicts": 0, "bytes": 0}),
    # The status line's pill.
    ("syncPill", [{"running": True, "last_error": "x", "pending": 1}], {"text": "working", "colour": "amber"}),
    ("syncPill", [{"running": False, "last_error": "x", "failed": [{}], "pending": 2}],
     {"text": "not synced", "colour": "red"}),
    ("syncPill", [{"running": False, "last_error": "", "failed": [{}], "pending": 0}],
     {"text": "not finished", "colour": "amber"}),
    ("syncPill", [{"running": False, "last_error": "", "pending": 1}], {"text": "not finished", "colour": "amber"}),
    ("syncPill", [{"running": False, "last_error": "", "failed": [], "pending": 0}],
     {"text": "up to date", "colour": "green"}),
    ("syncPill", [{}], {"text": "up to date", "colour": "green"}),
    # When the next try comes, seen at 10:00:00 UTC.
    ("retryText", ["2024-05-01T10:00:30Z", NOW], "in 30 s"),
    ("retryText", ["2024-05-01T10:00:00.200Z", NOW], "in 1 s"),
    ("retryText", ["2024-05-01T10:01:00Z", NOW], "in 1 min"),
    ("retryText", ["2024-05-01T12:05:00+02:00", NOW], "in 5 min"),
    ("retryText", ["2024-05-01T10:00:00Z", NOW], "soon"),
    ("retryText", ["2024-05-01T09:59:00Z", NOW], "soon"),
    ("retryText", ["0001-01-01T00:00:00Z", NOW], "soon"),
    ("retryText", [None, NOW], "soon"),
    ("retryText", ["tomorrow", NOW], "soon"),
    ("problemText", [{"problem": "Cannot reach the squad service", "next_check": "2024-05-01T10:01:00Z",
                      "last_error": "connect: refused"}, NOW],
     "Cannot reach the squad service; trying again in 1 min"),
    ("problemText", [{"last_error": "connect: refused"}, NOW], "The last check failed; trying again soon"),
    ("notInstalledText", [1], "1 livery could not be installed yet"),
    ("notInstalledText", [3], "3 liveries could not be installed yet"),
    # A transfer in flight.
    ("partText", [130_000_000, 315_000_000], "130 of 315 MB"),
    ("partText", [1_250_000_000, 2_500_000_000], "1.25 of 2.50 GB"),
    ("partText", [12_000, 340_000], "12 of 340 KB"),
    ("partText", [0, 0], "0 of 0 KB"),
    ("rateText", [6_100_000], "6.1 MB/s"),
    ("rateText", [1_000_000], "1.0 MB/s"),
    ("rateText", [512_000], "512 KB/s"),
    ("timeLeftText", [30], "about 30 s left"),
    ("timeLeftText", [89], "about 89 s left"),
    ("timeLeftText", [90], "about 2 min left"),
    ("timeLeftText", [600], "about 10 min left"),
    ("transferCaption", [{"direction": "down", "aircraft": "F-16C_50", "name": "Tiger Meet", "liveries_left": 2}],
     "Downloading F-16C_50 / Tiger Meet (2 liveries left)"),
    ("transferCaption", [{"direction": "down", "aircraft": "F-16C_50", "name": "Tiger Meet", "liveries_left": 1}],
     "Downloading F-16C_50 / Tiger Meet"),
    ("transferCaption", [{"direction": "up", "aircraft": "F-16C_50", "name": "My Skin", "liveries_left": 3}],
     "Uploading F-16C_50 / My Skin (3 liveries left)"),
    ("transferLine", [TRANSFER], "42 % · 130 of 315 MB · 6.1 MB/s · about 30 s left"),
    ("transferLine", [dict(TRANSFER, rate=512_000, seconds_left=400)], "42 % · 130 of 315 MB · 512 KB/s · about 7 min left"),
    ("transferLine", [dict(TRANSFER, rate=0, seconds_left=None)], "42 % · 130 of 315 MB"),
    ("transferLine", [dict(TRANSFER, seconds_left=None)], "42 % · 130 of 315 MB · 6.1 MB/s"),
    ("transferLine", [dict(TRANSFER, percent=100, done=315_000_000, rate=0, seconds_left=None)], "100 % · 315 of 315 MB"),
    ("sameLivery", [{"aircraft": "F-16C_50", "name": "Tiger Meet"}, {"aircraft": "f-16c_50", "name": "TIGER MEET"}], True),
    ("sameLivery", [{"aircraft": "F-16C_50", "name": "Tiger Meet"}, {"aircraft": "F-16C_50", "name": "Tiger"}], False),
    # Times and days in local time (UTC here).
    ("clockText", ["2024-05-01T14:05:09Z"], "14:05"),
    ("clockText", ["2024-05-01T09:05:00+02:00"], "07:05"),
    ("clockText", ["later"], "later"),
    ("clockText", [None], ""),
    ("dayText", ["2024-05-01"], "Wed, May 1, 2024"),
    ("dayText", ["someday"], "someday"),
    # The recent changes, one line each (the time follows in the markup).
    ("recentText", [dict(RECENT, kind="installed")], "F-16C_50 / Tiger Meet installed (v2)"),
    ("recentText", [dict(RECENT, kind="updated")], "F-16C_50 / Tiger Meet updated to v2"),
    ("recentText", [dict(RECENT, kind="removed")],
     "F-16C_50 / Tiger Meet removed from Corvane Squadron (files left in place)"),
    ("recentText", [dict(RECENT, kind="shared")], "F-16C_50 / Tiger Meet shared as v2"),
    ("recentText", [dict(RECENT, kind="failed", reason="textures/a.dds is in use (is DCS running?)")],
     "F-16C_50 / Tiger Meet could not be installed: textures/a.dds is in use (is DCS running?)"),
    # The markup of the new pieces escapes what the agent's answers carry.
    ("failedHTML", [[{"aircraft": "<b>x</b>", "name": "Tom & Jerry", "reason": '"in use"'}]],
     '<div class="notice amber"><b>1 livery could not be installed yet</b><ul>'
     '<li>&lt;b&gt;x&lt;/b&gt; / Tom &amp; Jerry: &quot;in use&quot;</li></ul></div>'),
    ("failedHTML", [[]], ""),
    ("recentHTML", [[dict(RECENT, kind="failed", name="<img src=x>", reason="it's")]],
     '<h3>Recent changes</h3><ul class="recent"><li class="bad">F-16C_50 / &lt;img src=x&gt; could not be '
     'installed: it&#39;s <span class="muted when">· 14:05</span></li></ul>'),
    ("recentHTML", [[dict(RECENT, kind="installed", time="2024-05-01T09:30:00Z"), dict(RECENT, kind="updated")]],
     '<h3>Recent changes</h3><ul class="recent"><li>F-16C_50 / Tiger Meet installed (v2) <span class="muted when">'
     '· 09:30</span></li><li>F-16C_50 / Tiger Meet updated to v2 <span class="muted when">· 14:05</span></li></ul>'),
    ("recentHTML", [[]], ""),
    ("recentHTML", [None], ""),
    ("transferHTML", [dict(TRANSFER, name="<i>Tiger</i>", percent="42\"><b")],
     '<div class="transfer"><div class="caption">Downloading F-16C_50 / &lt;i&gt;Tiger&lt;/i&gt; (2 liveries left)</div>'
     '<progress max="100" value="0"></progress><div class="muted hint">0 % · 130 of 315 MB · 6.1 MB/s · '
     'about 30 s left</div></div>'),
]


class PureRulesTest(context.PageTest):
    def setUp(self):
        super().setUp()
        agent = self.new_agent()
        agent.start()
        self.b.open(agent.url + "/")

    def test_rules_table(self):
        got = self.b.js("""
            return arguments[0].map(([fn, args]) => {
              try { return JSON.stringify(window[fn](...args)); }
              catch (e) { return 'threw ' + e; }
            });""", [[fn, args] for fn, args, _ in CASES])
        for (fn, args, want), result in zip(CASES, got):
            with self.subTest(f"{fn}({json.dumps(args)[1:-1]})"):
                self.assertEqual(json.loads(result) if not result.startswith("threw") else result,
                                 want)
        self.assertEqual(self.b.console(), [], "no console messages")
