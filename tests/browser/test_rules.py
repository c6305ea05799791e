"""The page's pure rules, as one table of cases run in the browser against the page's own
functions (sizes, escaping, the pill table, which addresses may become links, and the small
texts the page derives from answers)."""

import json

import context

ON = {"enabled": True}
OFF = {"enabled": False}
EVERY_OFF = ("amber", "Every DCS folder is switched off, so nothing is downloaded. "
                      "Switch one on to receive the squad’s liveries.")
SEVERAL = ("muted", "Squad liveries go into every folder that is switched on. Switch one off and "
                    "the agent leaves it alone: nothing is added there or removed from it.")
UPDATE = " — update 0.2.0 available: download it again from the website"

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
