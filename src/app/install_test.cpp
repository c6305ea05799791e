#include "app/install.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "platform/processes.h"
#include "testing/temp_dir.h"

namespace crv::app {
namespace {

using std::chrono::milliseconds;

// A file system that can refuse to put the copy in place (as when another program holds the
// target or the copy open) and to move the target aside (as for a running program that was not
// opened for deletion); it counts the reads of whole files and records renames and flushes.
class HeldTarget final : public platform::ForwardingFileSystem {
 public:
  explicit HeldTarget(std::string target)
      : ForwardingFileSystem(platform::RealFileSystem()), target_(std::move(target)) {}
  Result<> Rename(const std::string& from, const std::string& to) override {
    if (from == target_ + ".new" && to == target_ && refuse_placing) {
      ++refused;
      return Fail(Error(kSystem, "rename " + from + " " + to + ": The process cannot access the file "
                                 "because it is being used by another process."));
    }
    if (from == target_ && refuse_moving_aside) return Fail("rename " + from + ": in use");
    if (from == target_ + ".old" && to == target_ && refuse_putting_back > 0) {
      --refuse_putting_back;
      return Fail("rename " + from + ": in use");
    }
    auto r = ForwardingFileSystem::Rename(from, to);
    if (r) events.push_back("rename " + base::path::Base(from) + " " + base::path::Base(to));
    return r;
  }
  Result<> Sync(const std::string& path) override {
    events.push_back("sync " + base::path::Base(path));
    return ForwardingFileSystem::Sync(path);
  }
  Result<std::string> ReadFile(const std::string& path) override {
    ++reads;
    return ForwardingFileSystem::ReadFile(path);
  }

  bool refuse_placing = false;
  bool refuse_moving_aside = false;
  int refuse_putting_back = 0;  // how many times moving ".old" back is refused
  int refused = 0;
  int reads = 0;
  std::vector<std::string> events;  // renames and flushes that went through, by last names

 private:
  std::string target_;
};

class InstallTest : public ::testing::Test {
 protected:
  InstallHooks Hooks() {
    return {
        .fs = &fs_,
        .setStartAtLogon =
            [this](const std::string& exe) -> Result<> {
              registered_.push_back(exe);
              if (registration_fails_) return Fail("set registry value: Access is denied.");
              return {};
            },
        .now = [this] { return std::chrono::steady_clock::time_point() + milliseconds(now_); },
        .pause = [this](milliseconds d) { now_ += d.count(); },
    };
  }

  testing::TempDir tmp_;
  const std::string dir_ = tmp_.Join("Local/Corvane/CRV");
  const std::string target_ = base::path::Join(dir_, platform::kAgentExecutable);
  const std::string download_ = tmp_.WriteFile(std::string("Downloads/") + platform::kAgentExecutable,
                                               "version 2");
  HeldTarget fs_{target_};
  std::vector<std::string> registered_;
  bool registration_fails_ = false;
  long now_ = 0;
};

TEST_F(InstallTest, FirstInstallationCopiesAndRegisters) {
  auto r = installSelf(download_, dir_, Hooks());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, target_);
  EXPECT_EQ(fs_.ReadFile(target_).value_or(""), "version 2");
  EXPECT_FALSE(fs_.Stat(target_ + ".old")) << "nothing was there to move aside";
  EXPECT_FALSE(fs_.Stat(target_ + ".new"));
  EXPECT_EQ(registered_, std::vector<std::string>{target_});
  EXPECT_EQ(now_, 0) << "placed at the first try";
  // The copy reaches the disk before it takes the program's name, and the name after.
  const std::string exe = platform::kAgentExecutable;
  EXPECT_EQ(fs_.events, (std::vector<std::string>{"sync " + exe + ".new",
                                                  "rename " + exe + ".new " + exe, "sync CRV"}));
}

TEST_F(InstallTest, InstallingOverAnAgentKeepsThePreviousOneAsOld) {
  tmp_.WriteFile(std::string("Local/Corvane/CRV/") + platform::kAgentExecutable, "version 1");
  tmp_.WriteFile(std::string("Local/Corvane/CRV/") + platform::kAgentExecutable + ".old",
                 "version 0");
  ASSERT_TRUE(installSelf(download_, dir_, Hooks()));
  EXPECT_EQ(fs_.ReadFile(target_).value_or(""), "version 2");
  EXPECT_EQ(fs_.ReadFile(target_ + ".old").value_or(""), "version 1");
  EXPECT_EQ(registered_, std::vector<std::string>{target_});
}

TEST_F(InstallTest, TheInstalledCopyItselfOnlyRewritesTheEntry) {
  tmp_.WriteFile(std::string("Local/Corvane/CRV/") + platform::kAgentExecutable, "version 1");
  // The same file by another spelling of its path.
  const std::string roundabout =
      base::path::Join(dir_, "..", "CRV", ".", platform::kAgentExecutable);
  for (const std::string& exe : {target_, roundabout}) {
    SCOPED_TRACE(exe);
    fs_.reads = 0;
    registered_.clear();
    auto r = installSelf(exe, dir_, Hooks());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, target_);
    EXPECT_EQ(fs_.reads, 0) << "nothing is copied";
    EXPECT_EQ(fs_.ReadFile(target_).value_or(""), "version 1");
    EXPECT_FALSE(fs_.Stat(target_ + ".old"));
    EXPECT_EQ(registered_, std::vector<std::string>{target_});
  }
}

TEST_F(InstallTest, AFailedReplacementPutsThePreviousExecutableBack) {
  // The copy cannot take the target's name, whether the target could be moved aside first or
  // not, and even when moving it back fails at first (the ".old" file, then the only copy, is
  // kept for the next try). Either way the previous executable ends where it was.
  const struct {
    const char* name;
    bool movable;
    int refuse_putting_back;
  } cases[] = {{"movable", true, 0}, {"not movable", false, 0}, {"put back late", true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.WriteFile(std::string("Local/Corvane/CRV/") + platform::kAgentExecutable, "version 1");
    fs_.refuse_placing = true;
    fs_.refuse_moving_aside = !c.movable;
    fs_.refuse_putting_back = c.refuse_putting_back;
    fs_.refused = 0;
    now_ = 0;
    registered_.clear();
    auto r = installSelf(download_, dir_, Hooks());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("could not replace " + target_ +
                                             " (is the old agent still running?): rename "))
        << r.error().text();
    EXPECT_TRUE(r.error().Is(kSystem)) << "the cause stays recognisable";
    EXPECT_EQ(fs_.refused, 27) << "every 200 ms for 5 seconds, and once after";
    EXPECT_EQ(now_, 5200);
    EXPECT_EQ(fs_.ReadFile(target_).value_or("<missing>"), "version 1");
    EXPECT_FALSE(fs_.Stat(target_ + ".new")) << "the copy is removed";
    EXPECT_TRUE(registered_.empty()) << "the entry still points at the previous executable";
  }
}

TEST_F(InstallTest, ARegistrationFailureIsReportedAfterTheCopy) {
  registration_fails_ = true;
  auto r = installSelf(download_, dir_, Hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "set registry value: Access is denied.");
  EXPECT_EQ(fs_.ReadFile(target_).value_or(""), "version 2");
}

TEST_F(InstallTest, NoPathOfTheRunningProgram) {
  auto r = installSelf("", dir_, Hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not find the path of the running program");
  EXPECT_TRUE(registered_.empty());
}

TEST(SamePlaceTest, DecidesByIdentity) {
  testing::TempDir tmp;
  const std::string a = tmp.WriteFile("dir/a", "x");
  tmp.WriteFile("dir/b", "x");
  platform::FileSystem& fs = platform::RealFileSystem();
  EXPECT_TRUE(samePlace(fs, a, base::path::Join(tmp.Join("dir"), "..", "dir", "a")));
  EXPECT_TRUE(samePlace(fs, tmp.Join("dir"), tmp.Join("dir/.")));
  EXPECT_FALSE(samePlace(fs, a, tmp.Join("dir/b")));
  EXPECT_FALSE(samePlace(fs, a, tmp.Join("dir/missing")));
}

}  // namespace
}  // namespace crv::app
