// The tray of the Windows program under Wine on a virtual X display: the icon is added with its
// tooltip, its menu opens with its entries' titles (a screenshot is saved beside the test
// results), and its three entries open the page, ask for a sync cycle and quit; the page's
// quit request removes the icon as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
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

// The text of the last tooltip Wine showed, as its tooltip trace names it; empty when none.
std::string ShownTooltip(const std::string& trace) {
  std::string shown;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(":TOOLTIPS_Show Show tooltip ");
    if (at == std::string::npos) continue;
    const auto begin = line.find("L\"", at);
    const auto end = line.rfind("\", size ");
    if (begin != std::string::npos && end != std::string::npos && end > begin) {
      shown = line.substr(begin + 2, end - begin - 2);
    }
  }
  return shown;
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
  // the menus and tooltips it draws to the program's standard error (its desktop process, which
  // draws the tray's tooltip, starts with the program and writes there too): the texts the
  // user sees are read back from there.
  Process StartTray() {
    auto env = desktop_.Env();
    env["DISPLAY"] = display_.name();
    env["WINEDEBUG"] = "trace+menu,trace+tooltips";
    std::vector<std::string> argv{CRV_WINE_RUN, desktop_.Installed()};
    return Process::Start(argv, env);
  }
  std::string TrayWindow() const { return display_.Find("--name", "Wine System Tray"); }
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
  int Opened() {
    const std::string pages = desktop_.OpenedPages();
    return static_cast<int>(std::count(pages.begin(), pages.end(), '\n'));
  }

  VirtualDisplay display_;
  DevService service_;
  AgentRunner agent_{Build::kWindows};
  Desktop desktop_{agent_, FreePort(), service_.url()};
};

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
  const HttpAnswer started = desktop_.Page("POST", "/api/link/start");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(service_.Admin("POST", "/admin/links/approve",
                             {{"code", started.Json()["code"]}, {"user_name", "pilot"}})
                  .is_object());
  ASSERT_TRUE(Eventually([&] { return Hellos() == 1; }, 60s));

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

}  // namespace
}  // namespace crv::e2e
