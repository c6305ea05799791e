// The tray of the Windows program under Wine on a virtual X display: the icon is added with its
// tooltip, its menu opens with its entries' titles (a screenshot is saved beside the test
// results), and its three entries open the page, ask for a sync cycle and quit; the page's
// quit request removes the icon as well. During a download the tooltip tells of it, and once
// the livery is in place a balloon says so, unless the settings turn it off.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "desktop.h"
#include "devservice.h"

namespace crv::e2e {
namespace {

using namespace std::chrono_literals;

// The entries of the last popup menu Wine drew, top to bottom, as its menu trace names them:
// each entry's text as drawn, "-" for a separator.
std::vector<std::string> DrawnMenu(const std::string& trace) {
  std::vector<std::string> items;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(":draw_popup_menu hmenu ") != std::string::npos) {
      items.clear();
      continue;
    }
    const auto at = line.find(":draw_menu_item { ");
    if (at == std::string::npos) continue;
    if (const auto text = line.find("Text=L\"", at); text != std::string::npos) {
      const auto begin = text + 7;
      items.push_back(line.substr(begin, line.rfind('"') - begin));
    } else if (line.find("fType=sep", at) != std::string::npos) {
      items.push_back("-");
    }
  }
  return items;
}

// The texts of the tooltips Wine showed, in order, as its tooltip trace names them (a balloon
// is a tooltip too), with the trace's escapes undone.
std::vector<std::string> ShownTooltips(const std::string& trace) {
  std::vector<std::string> shown;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(":TOOLTIPS_Show Show tooltip ");
    if (at == std::string::npos) continue;
    const auto begin = line.find("L\"", at);
    const auto end = line.rfind("\", size ");
    if (begin == std::string::npos || end == std::string::npos || end <= begin) continue;
    std::string text;
    for (auto i = begin + 2; i < end; ++i) {
      if (line[i] == '\\' && i + 1 < end) {
        ++i;
        text += line[i] == 'n' ? '\n' : line[i];
      } else {
        text += line[i];
      }
    }
    shown.push_back(text);
  }
  return shown;
}

// The text of the last tooltip Wine showed; empty when none.
std::string ShownTooltip(const std::string& trace) {
  const auto shown = ShownTooltips(trace);
  return shown.empty() ? "" : shown.back();
}

// The title of the last balloon Wine made, as its tooltip trace names it; empty when none.
std::string BalloonTitle(const std::string& trace) {
  std::string title;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(":TOOLTIPS_SetTitleT ");
    if (at == std::string::npos) continue;
    constexpr std::string_view key = "title = L\"";
    const auto begin = line.find(key, at);
    const auto end = line.rfind("\", icon = ");
    if (begin != std::string::npos && end != std::string::npos && end >= begin + key.size()) {
      title = line.substr(begin + key.size(), end - begin - key.size());
    }
  }
  return title;
}

// How many of the icon changes Wine's tray received asked for a balloon (NIF_INFO), as its
// tray trace names them.
int BalloonRequests(const std::string& trace) {
  int n = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(":modify_icon id=");
    if (at == std::string::npos) continue;
    const auto flags = line.find(" flags=", at);
    if (flags != std::string::npos && (std::stoul(line.substr(flags + 7), nullptr, 16) & 0x10) != 0) ++n;
  }
  return n;
}

// A virtual X display of its own for one test.
class VirtualDisplay {
 public:
  VirtualDisplay()
      : server_(Process::Start({"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                               {})) {
    Eventually(
        [&] {
          const std::string out = server_.Stdout();
          if (out.find('\n') == std::string::npos) return false;
          name_ = ":" + out.substr(0, out.find('\n'));
          return true;
        },
        30s);
  }
  const std::string& name() const { return name_; }

  Ran Run(const std::vector<std::string>& argv) const { return RunCommand(argv, {{"DISPLAY", name_}}); }
  // The first visible window whose name or class matches, or empty.
  std::string Find(const std::string& how, const std::string& what) const {
    const Ran r = Run({"xdotool", "search", "--onlyvisible", how, what});
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
  }
  // The window's position and size as x, y, width, height.
  std::array<int, 4> Geometry(const std::string& window) const {
    const Ran r = Run({"xdotool", "getwindowgeometry", "--shell", window});
    std::array<int, 4> g{};
    const char* keys[] = {"X=", "Y=", "WIDTH=", "HEIGHT="};
    for (int i = 0; i < 4; ++i) {
      const auto at = r.out.find(keys[i]);
      if (at != std::string::npos) g[i] = std::stoi(r.out.substr(at + std::strlen(keys[i])));
    }
    return g;
  }
  void Screenshot(const std::string& png) const {
    Run({"sh", "-c", "xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > '" + png + "'"});
  }

 private:
  Process server_;
  std::string name_;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(CRV_WINDOWS_AGENT).empty()) GTEST_SKIP() << "no Windows build configured";
    for (const char* tool : {"Xvfb", "xdotool", "xwd", "pnmtopng"}) {
      ASSERT_EQ(RunCommand({"sh", "-c", std::string("command -v ") + tool}).status, 0)
          << tool << " is missing: run scripts/setup.sh";
    }
    // Wine's desktop process belongs to the display it was started with: let one started by
    // an earlier test without a display end first.
    RunCommand({"wineserver", "-w"}, {{"WINEPREFIX", WinePrefix()}});
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    ASSERT_FALSE(service_.url().empty()) << service_.Log();
    WriteFile(desktop_.Installed(), ReadFile(CRV_WINDOWS_AGENT));
  }

  static std::string WinePrefix() {
    if (const char* p = std::getenv("WINEPREFIX")) return p;
    return (std::filesystem::path(CRV_WINE_RUN).parent_path().parent_path() / "build/wineprefix").string();
  }

  // The installed copy, started as at logon: no arguments, on the virtual display. Wine traces
  // the menus and tooltips it draws, and the changes its tray receives, to the program's
  // standard error (its desktop process, which draws the tray's tooltip and balloons, starts
  // with the program and writes there too): the texts the user sees are read back from there.
  Process StartTray() {
    auto env = desktop_.Env();
    env["DISPLAY"] = display_.name();
    env["WINEDEBUG"] = "trace+menu,trace+tooltips,trace+systray";
    std::vector<std::string> argv{CRV_WINE_RUN, desktop_.Installed()};
    return Process::Start(argv, env);
  }
  std::string TrayWindow() const { return display_.Find("--name", "Wine System Tray"); }
  // The installed copy started as at logon, with the message boxes it shows traced to its
  // standard error (their text, as Wine's "MSGBOX_OnInit" line gives it).
  Process StartShowingBoxes() {
    auto env = desktop_.Env();
    env["DISPLAY"] = display_.name();
    env["WINEDEBUG"] = "trace+msgbox";
    return Process::Start({CRV_WINE_RUN, desktop_.Installed()}, env);
  }
  // Waits for the agent's message box; its window, or empty (a failure is added then).
  std::string WaitForBox(Process& agent) {
    std::string box;
    const bool shown = Eventually([&] {
      box = display_.Find("--name", "Corvane Livery Agent");
      return !box.empty() && agent.Stderr().find("trace:msgbox:MSGBOX_OnInit") != std::string::npos;
    }, 60s);
    if (!shown) ADD_FAILURE() << "no message box; stderr: " << agent.Stderr();
    return shown ? box : "";
  }

  // The first icon of the tray: a square at its left.
  std::pair<int, int> IconCenter() const {
    const auto g = display_.Geometry(TrayWindow());
    return {g[0] + g[3] / 2, g[1] + g[3] / 2};
  }
  // Opens the icon's menu with a right click and waits until it shows.
  bool OpenMenu() {
    const auto [x, y] = IconCenter();
    display_.Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "3"});
    return Eventually([&] { return !display_.Find("--class", "crv-agent.exe").empty(); }, 20s);
  }
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> argv{"xdotool"};
    for (const auto& k : keys) {
      argv.push_back("key");
      argv.push_back(k);
    }
    display_.Run(argv);
  }
  int Hellos() {
    const nlohmann::json r = service_.Admin("GET", "/admin/requests?path_prefix=/api/v1/agent/hello");
    return r.is_array() ? static_cast<int>(r.size()) : static_cast<int>(r.value("requests", nlohmann::json::array()).size());
  }
  // Links this PC as "pilot" through the page; the link runs the first cycle.
  void Link() {
    const HttpAnswer started = desktop_.Page("POST", "/api/link/start");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(service_.Admin("POST", "/admin/links/approve",
                               {{"code", started.Json()["code"]}, {"user_name", "pilot"}})
                    .is_object());
    ASSERT_TRUE(Eventually([&] { return Hellos() == 1; }, 60s));
  }
  // The pilot of this PC and a squad mate who shares liveries, both in "Corvane Squadron",
  // and one DCS folder for them.
  void MakeSquad() {
    const nlohmann::json pool = service_.Admin("POST", "/admin/pools", {{"name", "Corvane Squadron"}});
    ASSERT_TRUE(pool.is_object());
    pool_ = pool["id"];
    for (const char* name : {"pilot", "wingman"}) {
      ASSERT_TRUE(service_.Admin("POST", "/admin/accounts", {{"name", name}}).is_object());
      const std::string members = "/admin/pools/" + std::to_string(pool_) + "/members";
      ASSERT_TRUE(service_.Admin("POST", members, {{"user_name", name}}).is_object());
    }
    std::filesystem::create_directories(desktop_.dir() / "Saved Games/DCS/Liveries");
  }
  // The squad mate shares an F-16 livery of a description and `textures` texture files of
  // `size` bytes each.
  void Share(const std::string& name, int textures, std::size_t size) {
    nlohmann::json files = {{{"path", "description.lua"}, {"text", "name = \"" + name + "\"\n"}}};
    for (int i = 0; i < textures; ++i) {
      files.push_back({{"path", "textures/t" + std::to_string(i) + ".dds"},
                       {"text", std::string(size, static_cast<char>('a' + i))}});
    }
    ASSERT_TRUE(service_.Admin("POST", "/admin/liveries/publish",
                               {{"pool_id", pool_}, {"user_name", "wingman"},
                                {"aircraft_folder", "F-16C_50"}, {"livery_name", name},
                                {"files", files}})
                    .is_object());
  }
  std::string LiveryFile(const std::string& name, const std::string& file) const {
    return desktop_.dir() / ("Saved Games/DCS/Liveries/F-16C_50/" + name + "/" + file);
  }
  nlohmann::json Status() const { return desktop_.Page("GET", "/api/status").Json()["status"]; }
  // Moves the pointer to one of two points on the icon, the other one each time, so that its
  // tooltip shows again once it has hidden itself.
  void Hover() {
    const auto [x, y] = IconCenter();
    hover_shift_ = 2 - hover_shift_;
    display_.Run({"xdotool", "mousemove", std::to_string(x + hover_shift_), std::to_string(y)});
  }
  int Opened() {
    const std::string pages = desktop_.OpenedPages();
    return static_cast<int>(std::count(pages.begin(), pages.end(), '\n'));
  }

  VirtualDisplay display_;
  DevService service_;
  AgentRunner agent_{Build::kWindows};
  Desktop desktop_{agent_, FreePort(), service_.url()};
  std::int64_t pool_ = 0;
  int hover_shift_ = 0;
};

// A start at logon that fails (here: a settings file with a typo) has no terminal to say why
// in: a message box says it, and the agent's log keeps it.
TEST_F(TrayTest, AStartThatFailsSaysWhyInAMessageBoxAndInTheLog) {
  WriteFile(desktop_.dir() / "agent/config.json", "{\"poll_minutes\": 5,");
  Process tray = StartShowingBoxes();
  const std::string box = WaitForBox(tray);
  ASSERT_FALSE(box.empty());
  std::filesystem::create_directories(CRV_TEST_RESULTS);
  display_.Screenshot(std::string(CRV_TEST_RESULTS) + "/startup-failure-box.png");
  // The box's text, as Wine traces it, and the log's line: the settings file and what is wrong.
  const std::string why = "invalid JSON at byte 20: parse error at line 1, column 20: syntax error "
                          "while parsing object key - unexpected end of input; expected string literal";
  const std::string err = tray.Stderr();
  const std::string traced = err.substr(err.find("trace:msgbox:MSGBOX_OnInit"));
  EXPECT_NE(traced.find("config.json: " + why + "\""), std::string::npos) << traced;
  const std::string log = desktop_.AgentFile("agent.log");
  EXPECT_NE(log.find(" start-up failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("\\agent\\config.json: " + why + "\n"), std::string::npos) << log;
  display_.Run({"xdotool", "key", "--window", box, "Return"});
  const auto status = tray.Wait(60s);
  ASSERT_TRUE(status) << "the agent did not end once the box was closed";
  EXPECT_EQ(*status, 1);
}

// A setting the start repaired is told the same way, once, and the agent goes on.
TEST_F(TrayTest, ARepairedSettingIsToldInAMessageBoxAndTheLogAndTheAgentGoesOn) {
  std::string settings = ReadFile(desktop_.dir() / "agent/config.json");
  settings.insert(settings.rfind('}'), ", \"while_playing_kbps\": -1");
  WriteFile(desktop_.dir() / "agent/config.json", settings);
  Process tray = StartShowingBoxes();
  const std::string box = WaitForBox(tray);
  ASSERT_FALSE(box.empty());
  const std::string notice = "config: stored while_playing_kbps -1 is not allowed; using 2048";
  const std::string err = tray.Stderr();
  EXPECT_NE(err.find("trace:msgbox:MSGBOX_OnInit L\"" + notice + "\""), std::string::npos) << err;
  EXPECT_NE(desktop_.AgentFile("agent.log").find(" " + notice + "\n"), std::string::npos)
      << desktop_.AgentFile("agent.log");
  display_.Run({"xdotool", "key", "--window", box, "Return"});
  // Closed: the agent starts as usual.
  ASSERT_TRUE(Eventually([&] { return desktop_.PageAnswers(); }, 60s)) << tray.Stderr();
  ASSERT_TRUE(Eventually([&] { return !TrayWindow().empty(); }, 30s)) << "no icon was added";
  desktop_.Page("POST", "/api/quit");
  ASSERT_TRUE(tray.Wait(60s));
}

// A log that cannot be written (here: a folder in the file's place) is told once in a message
// box, and the agent goes on without its file.
TEST_F(TrayTest, ALogThatCannotBeWrittenIsToldInAMessageBoxAndTheAgentGoesOn) {
  std::filesystem::create_directories(desktop_.dir() / "agent/agent.log");
  Process tray = StartShowingBoxes();
  const std::string box = WaitForBox(tray);
  ASSERT_FALSE(box.empty());
  const std::string err = tray.Stderr();
  const std::string traced = err.substr(err.find("trace:msgbox:MSGBOX_OnInit"));
  EXPECT_NE(traced.find("L\"The agent log "), std::string::npos) << traced;
  // Wine's trace doubles each backslash of the path.
  EXPECT_NE(traced.find("\\\\agent\\\\agent.log cannot be written ("), std::string::npos) << traced;
  display_.Run({"xdotool", "key", "--window", box, "Return"});
  ASSERT_TRUE(Eventually([&] { return desktop_.PageAnswers(); }, 60s)) << tray.Stderr();
  desktop_.Page("POST", "/api/quit");
  EXPECT_EQ(tray.Wait(60s), 0);
}

// A second copy started while the agent runs (here: the installed program once more, as at a
// second logon) has no terminal either: the box says another agent runs, the log keeps it,
// and the first agent goes on.
TEST_F(TrayTest, ASecondAgentSaysInABoxThatOneRunsAlready) {
  Process first = StartTray();
  ASSERT_TRUE(Eventually([&] { return desktop_.PageAnswers(); }, 60s)) << first.Stderr();
  Process second = StartShowingBoxes();
  const std::string box = WaitForBox(second);
  ASSERT_FALSE(box.empty());
  const std::string text = "Corvane Livery Agent is already running for this user (agent directory ";
  const std::string err = second.Stderr();
  EXPECT_NE(err.find("trace:msgbox:MSGBOX_OnInit L\"" + text), std::string::npos) << err;
  const std::string log = desktop_.AgentFile("agent.log");
  EXPECT_NE(log.find(" start-up failed: " + text + agent_.AgentPath(desktop_.dir() / "agent") + ")\n"),
            std::string::npos)
      << log;
  display_.Run({"xdotool", "key", "--window", box, "Return"});
  const auto status = second.Wait(60s);
  ASSERT_TRUE(status) << "the second agent did not end once the box was closed";
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(desktop_.PageAnswers());
  EXPECT_TRUE(first.Running());
  desktop_.Page("POST", "/api/quit");
  ASSERT_TRUE(first.Wait(60s));
}

TEST_F(TrayTest, IconMenuAndItsThreeEntries) {
  Process tray = StartTray();
  ASSERT_TRUE(Eventually([&] { return desktop_.PageAnswers(); }, 60s)) << tray.Stderr();
  ASSERT_TRUE(Eventually([&] { return !TrayWindow().empty(); }, 30s)) << "no icon was added";
  EXPECT_TRUE(display_.Find("--class", "crv-agent.exe").empty()) << "the agent shows no window, no console";
  EXPECT_EQ(desktop_.AgentFile("agent.log").find("tray icon could not be added"), std::string::npos);
  // The pointer resting on the icon shows its tooltip: the program's name and version.
  const auto [x, y] = IconCenter();
  display_.Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
  EXPECT_TRUE(Eventually([&] { return !ShownTooltip(tray.Stderr()).empty(); }, 30s))
      << "no tooltip";
  EXPECT_EQ(ShownTooltip(tray.Stderr()), "Corvane Livery Share - 0.1.11");
  // Not linked yet: the page was opened once the icon was ready.
  ASSERT_TRUE(Eventually([&] { return Opened() == 1; }, 30s)) << desktop_.OpenedPages();
  EXPECT_EQ(desktop_.OpenedPages(), desktop_.PageURL() + "\n");

  // Link this PC, so that a cycle can be asked for; the link itself runs the first cycle.
  ASSERT_TRUE(service_.Admin("POST", "/admin/accounts", {{"name", "pilot"}}).is_object());
  ASSERT_NO_FATAL_FAILURE(Link());

  // The menu, as the user sees it: its entries as drawn, and a screenshot to look at.
  ASSERT_TRUE(OpenMenu());
  EXPECT_TRUE(Eventually([&] { return DrawnMenu(tray.Stderr()).size() >= 4; }, 30s));
  EXPECT_EQ(DrawnMenu(tray.Stderr()),
            (std::vector<std::string>{"Open Corvane Livery Agent", "Sync now", "-", "Quit"}));
  std::filesystem::create_directories(CRV_TEST_RESULTS);
  display_.Screenshot(std::string(CRV_TEST_RESULTS) + "/tray-menu.png");
  EXPECT_TRUE(Exists(std::string(CRV_TEST_RESULTS) + "/tray-menu.png"));

  // "Open Corvane Livery Agent" opens the page.
  Keys({"Down", "Return"});
  EXPECT_TRUE(Eventually([&] { return Opened() == 2; }, 30s)) << desktop_.OpenedPages();
  EXPECT_EQ(desktop_.OpenedPages(), desktop_.PageURL() + "\n" + desktop_.PageURL() + "\n");

  // "Sync now" runs one more cycle.
  ASSERT_TRUE(Eventually([&] { return !desktop_.Page("GET", "/api/status").Json()["status"].value("running", true); }, 30s));
  ASSERT_TRUE(OpenMenu());
  Keys({"Down", "Down", "Return"});
  EXPECT_TRUE(Eventually([&] { return Hellos() == 2; }, 30s));

  // "Quit" ends the agent with status 0 and takes the icon away.
  ASSERT_TRUE(OpenMenu());
  Keys({"Up", "Return"});
  EXPECT_EQ(tray.Wait(30s), 0);
  EXPECT_TRUE(Eventually([&] { return TrayWindow().empty(); }, 30s));
  EXPECT_FALSE(desktop_.PageAnswers());
}

TEST_F(TrayTest, QuitRequestFromThePageRemovesTheIcon) {
  Process tray = StartTray();
  ASSERT_TRUE(Eventually([&] { return desktop_.PageAnswers(); }, 60s)) << tray.Stderr();
  ASSERT_TRUE(Eventually([&] { return !TrayWindow().empty(); }, 30s));
  desktop_.Page("POST", "/api/quit");
  EXPECT_EQ(tray.Wait(30s), 0);
  EXPECT_TRUE(Eventually([&] { return TrayWindow().empty(); }, 30s));
}

TEST_F(TrayTest, TooltipTellsOfTheDownloadAndABalloonOfTheArrival) {
  ASSERT_NO_FATAL_FAILURE(MakeSquad());
  // The service sends blobs slowly, so that the download takes seconds.
  ASSERT_TRUE(service_.Admin("POST", "/admin/faults",
                             {{"kind", "throttle"},
                              {"path_prefix", "/api/v1/agent/blobs/"},
                              {"bytes_per_second", 16 * 1024},
                              {"count", -1}})
                  .is_object());
  ASSERT_NO_FATAL_FAILURE(Share("Tiger Meet", 4, 64 * 1024));
  Process tray = StartTray();
  ASSERT_TRUE(Eventually([&] { return desktop_.PageAnswers(); }, 60s)) << tray.Stderr();
  ASSERT_TRUE(Eventually([&] { return !TrayWindow().empty(); }, 30s)) << "no icon was added";
  ASSERT_NO_FATAL_FAILURE(Link());

  // While the livery comes down, the tooltip's second line tells of it.
  const std::regex downloading("Corvane Livery Share - 0\\.1\\.11\nDownloading 1 livery, [0-9]{1,3} %");
  int polls = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        if (polls++ % 40 == 0) Hover();
        return std::regex_match(ShownTooltip(tray.Stderr()), downloading);
      },
      120s))
      << ShownTooltip(tray.Stderr());
  std::filesystem::create_directories(CRV_TEST_RESULTS);
  display_.Screenshot(std::string(CRV_TEST_RESULTS) + "/tray-tooltip-download.png");
  // The rest comes at full speed.
  service_.Admin("DELETE", "/admin/faults");

  // Once the livery is in place, a balloon says so.
  const std::string arrived = "1 livery arrived from Corvane Squadron. Restart DCS to see it.";
  EXPECT_TRUE(Eventually(
      [&] {
        const auto shown = ShownTooltips(tray.Stderr());
        return std::find(shown.begin(), shown.end(), arrived) != shown.end();
      },
      120s))
      << "last shown: " << ShownTooltip(tray.Stderr());
  display_.Screenshot(std::string(CRV_TEST_RESULTS) + "/tray-balloon.png");
  EXPECT_EQ(BalloonTitle(tray.Stderr()), "Corvane Livery Agent");
  EXPECT_EQ(BalloonRequests(tray.Stderr()), 1);
  EXPECT_TRUE(Exists(LiveryFile("Tiger Meet", "textures/t3.dds")));
  EXPECT_EQ(Status().value("arrived", 0), 1);

  // With nothing moving, the tooltip is its first line alone again.
  polls = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        if (polls++ % 40 == 0) Hover();
        const auto shown = ShownTooltips(tray.Stderr());
        auto after = std::find_if(shown.rbegin(), shown.rend(), [](const std::string& t) {
          return t.find("\nDownloading ") != std::string::npos;
        });
        return std::find(shown.rbegin(), after, "Corvane Livery Share - 0.1.11") != after;
      },
      60s))
      << ShownTooltip(tray.Stderr());

  desktop_.Page("POST", "/api/quit");
  EXPECT_EQ(tray.Wait(30s), 0);
}

TEST_F(TrayTest, NoBalloonWhenTheSettingsTurnItOff) {
  ASSERT_NO_FATAL_FAILURE(MakeSquad());
  nlohmann::json settings = nlohmann::json::parse(desktop_.AgentFile("config.json"));
  settings["notify"] = false;
  WriteFile(desktop_.dir() / "agent/config.json", settings.dump());
  ASSERT_NO_FATAL_FAILURE(Share("Tiger Meet", 2, 1024));
  Process tray = StartTray();
  ASSERT_TRUE(Eventually([&] { return desktop_.PageAnswers(); }, 60s)) << tray.Stderr();
  ASSERT_TRUE(Eventually([&] { return !TrayWindow().empty(); }, 30s)) << "no icon was added";
  ASSERT_NO_FATAL_FAILURE(Link());
  ASSERT_TRUE(Eventually([&] { return Status().value("arrived", 0) == 1; }, 120s)) << Status().dump();
  EXPECT_TRUE(Exists(LiveryFile("Tiger Meet", "textures/t1.dds")));

  // A balloon for the first cycle would be asked for before the next cycle starts, and the tray
  // applies what it is asked in order: the icon's removal at the quit comes after it.
  ASSERT_EQ(desktop_.Page("POST", "/api/sync").status, 200);
  ASSERT_TRUE(Eventually([&] { return Hellos() == 2; }, 60s));
  desktop_.Page("POST", "/api/quit");
  EXPECT_EQ(tray.Wait(30s), 0);
  const std::string trace = tray.Stderr();
  EXPECT_NE(trace.find(":modify_icon id="), std::string::npos) << "no tray trace to read";
  EXPECT_EQ(BalloonRequests(trace), 0);
  EXPECT_EQ(BalloonTitle(trace), "");
  for (const auto& shown : ShownTooltips(trace)) EXPECT_EQ(shown.find("arrived"), std::string::npos) << shown;
}

}  // namespace
}  // namespace crv::e2e
