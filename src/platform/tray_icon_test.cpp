// The tray icon against a real taskbar (Wine's, on a virtual display; CTest's test "tray" in
// the Windows build gives it one): an icon the taskbar refuses at first is added by a later
// try, and tries that keep failing end with one report. Without a display the tests skip; the
// "tray" test fails a skip.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray.h"
#include "testing/wait_until.h"

#ifdef _WIN32
#include <windows.h>
// <shellapi.h> needs the types of <windows.h>.
#include <shellapi.h>
#endif

namespace crv::platform {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
// Whether the taskbar holds the agent's icon: only an icon it holds can be changed.
bool IconShown() {
  HWND window = ::FindWindowW(L"CorvaneLiveryAgentTray", nullptr);
  if (window == nullptr) return false;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window;
  nid.uID = 1;
  nid.uFlags = NIF_TIP;
  ::lstrcpynW(nid.szTip, L"probe", 6);
  return ::Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

// A tray run on a thread of its own, ended and joined when the test ends; it keeps the
// failures the tray reports.
class RunningTray {
 public:
  explicit RunningTray(TrayIconRetry retry)
      : tray_(
            "Corvane Livery Share - test", {{"Quit", "Stop"}}, [](std::size_t) {},
            [this](const Error& e) {
              std::lock_guard lock(mu_);
              reports_.push_back(e.text());
            },
            std::move(retry)) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::jthread([this, ready = std::move(ready)]() mutable {
      auto ran = tray_.Run([&] { ready.set_value(); });
      if (!ran) {
        failure_ = ran.error();
        ready.set_value();
      }
    });
    started.wait();
  }
  ~RunningTray() {
    tray_.Quit();
    thread_.join();
  }
  // Set when the tray could not run at all (no display here); read after the start.
  const std::optional<Error>& Failure() const { return failure_; }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> reports_;
  Tray tray_;
  std::optional<Error> failure_;
  std::jthread thread_;
};
#endif

TEST(TrayIconTest, AnIconTheTaskbarRefusesFiveTimesIsAddedByTheSixthTry) {
#ifndef _WIN32
  GTEST_SKIP() << "no tray icon on this platform";
#else
  std::atomic<int> tries{0};
  std::atomic<bool> shown_while_refused{false};
  TrayIconRetry retry;
  retry.every = 50ms;
  retry.for_at_most = 60s;
  retry.allow_add = [&] {
    const int n = ++tries;
    if (n > 1 && IconShown()) shown_while_refused = true;
    return n > 5;
  };
  RunningTray tray(retry);
  if (tray.Failure()) GTEST_SKIP() << "no taskbar here: " << tray.Failure()->text();

  ASSERT_TRUE(testing::WaitUntil([&] { return tries.load() >= 6; }));
  EXPECT_TRUE(testing::WaitUntil(IconShown)) << "the icon is not in the taskbar";
  EXPECT_FALSE(shown_while_refused.load()) << "the icon was there before it was added";
  EXPECT_EQ(tray.Reports(), std::vector<std::string>{});
#endif
}

TEST(TrayIconTest, TriesThatKeepFailingEndWithOneReport) {
#ifndef _WIN32
  GTEST_SKIP() << "no tray icon on this platform";
#else
  std::atomic<int> tries{0};
  TrayIconRetry retry;
  retry.every = 100ms;
  retry.for_at_most = 1s;
  retry.allow_add = [&] {
    ++tries;
    return false;
  };
  RunningTray tray(retry);
  if (tray.Failure()) GTEST_SKIP() << "no taskbar here: " << tray.Failure()->text();

  ASSERT_TRUE(testing::WaitUntil([&] { return !tray.Reports().empty(); }));
  const int at_report = tries.load();
  EXPECT_GE(at_report, 3) << "the add was not tried again";
  EXPECT_FALSE(IconShown());
  EXPECT_EQ(tray.Reports(),
            std::vector<std::string>{"tray icon could not be added: the taskbar refused it for 1s"});
  // No try follows the report: in the time the timer would have fired five times more, the
  // count does not move. (A condition that must stay false can only be watched for a while.)
  EXPECT_FALSE(testing::WaitUntil([&] { return tries.load() > at_report; }, 500ms));
#endif
}

}  // namespace
}  // namespace crv::platform
