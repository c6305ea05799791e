#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "base/path.h"
#include "platform/host.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace crv::config {
namespace {

// Points the agent directory at a temporary folder for one test.
class ConfigTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;

  std::unique_ptr<Config> MustLoad() { return MustLoad(dir_.path()); }
  std::unique_ptr<Config> MustLoad(const std::string& dir) {
    auto c = Config::Load(dir, platform::RealFileSystem());
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  std::string File() const { return dir_.ReadFile("config.json"); }
};

TEST(ConfigDirTest, FirstRuleThatGivesAValueWins) {
  testing::TempDir home;
  testing::ScopedEnv h1("HOME", home.path().c_str());
  testing::ScopedEnv h2("USERPROFILE", home.path().c_str());
  {
    testing::ScopedEnv a("CRV_AGENT_DIR", "some//dir/");
    testing::ScopedEnv l("LOCALAPPDATA", "ignored");
    EXPECT_EQ(Dir(), "some//dir/") << "taken verbatim";
  }
  {
    testing::ScopedEnv a("CRV_AGENT_DIR", "");
    testing::ScopedEnv l("LOCALAPPDATA", home.path().c_str());
    EXPECT_EQ(Dir(), base::path::Join(home.path(), "Corvane", "CRV"));
  }
  {
    testing::ScopedEnv a("CRV_AGENT_DIR", nullptr);
    testing::ScopedEnv l("LOCALAPPDATA", nullptr);
    EXPECT_EQ(Dir(), base::path::Join(home.path(), ".config", "crv"));
  }
}

TEST(ServerURLTest, Rule) {
  const struct {
    const char* url;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"https://livery.corvane.net", nullptr},
      {"https://host:8443/api/path", nullptr},
      {"https://host:8443/api/path?q=1", kServerURLMalformed},
      {"https://host?", kServerURLMalformed},
      {"https://host/#top", kServerURLMalformed},
      {"http://127.0.0.1:8080/?next=/api", kServerURLMalformed},
      {"HTTPS://Host", nullptr},
      {"http://LOCALHOST:8080", nullptr},
      {"http://127.0.0.1:8080/", nullptr},
      {"http://[::1]:8080", nullptr},
      {"http://192.168.1.5", kServerURLNeedsHttps},
      {"http://localhost.example.com", kServerURLNeedsHttps},
      {"ftp://host", kServerURLNeedsHttps},
      {"https://user:secret@host", kServerURLMalformed},
      {"https://@host", kServerURLMalformed},
      {"bareword", kServerURLMalformed},
      {"https://", kServerURLMalformed},
      {"https://exa mple.com", kServerURLMalformed},
      {"", kServerURLMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ValidServerURL(c.url);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.refusal);
    }
  }
}

TEST_F(ConfigTest, FirstStartGivesDefaultsAndWritesNothing) {
  testing::TempDir parent;
  const std::string nested = parent.Join("a/b/agent");
  auto c = MustLoad(nested);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ServerURL, kDefaultServerURL);
  EXPECT_EQ(c->PollMinutes, 10);
  EXPECT_EQ(c->UIPort, 48600);
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->DeviceName, platform::HostName());
  EXPECT_EQ(c->Token(), "");
  EXPECT_TRUE(parent.Exists("a/b/agent")) << "the agent directory is created";
  EXPECT_FALSE(parent.Exists("a/b/agent/config.json"));
  EXPECT_EQ(c->path(), base::path::Join(nested, "config.json"));
}

TEST_F(ConfigTest, FileIsWrittenByteForByte) {
  dir_.WriteFile("config.json", R"({"device_name": "Hangar <1> & 2", "extra_dcs_dirs": ["E:\\DCS"]})");
  auto c = MustLoad();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SetServerURL("http://127.0.0.1:8080/x&b=2"));
  ASSERT_TRUE(c->SetDirEnabled("D:/Games//DCS.openbeta/", false));

  const std::string disabled =
      base::path::kSeparator == '\\' ? "D:\\\\Games\\\\DCS.openbeta" : "D:/Games/DCS.openbeta";
  EXPECT_EQ(File(),
            "{\n"
            "  \"server_url\": \"http://127.0.0.1:8080/x\\u0026b=2\",\n"
            "  \"device_name\": \"Hangar \\u003c1\\u003e \\u0026 2\",\n"
            "  \"poll_minutes\": 10,\n"
            "  \"extra_dcs_dirs\": [\n"
            "    \"E:\\\\DCS\"\n"
            "  ],\n"
            "  \"disabled_dcs_dirs\": [\n"
            "    \"" + disabled + "\"\n"
            "  ],\n"
            "  \"ui_port\": 48600,\n"
            "  \"log_level\": \"info\"\n"
            "}");
  EXPECT_FALSE(dir_.Exists("config.json.tmp"));
}

TEST_F(ConfigTest, RepairsStayInMemoryUntilTheNextRewrite) {
  const struct {
    const char* file;
    std::int64_t poll, port;
  } cases[] = {
      {R"({"server_url": "https://s", "poll_minutes": 1, "ui_port": 80})", 10, 48600},
      {R"({"server_url": "https://s", "poll_minutes": 1440, "ui_port": 65535})", 1440, 65535},
      {R"({"server_url": "https://s", "poll_minutes": 2, "ui_port": 1024})", 2, 1024},
      {R"({"server_url": "https://s", "poll_minutes": 1441, "ui_port": 65536})", 10, 48600},
      {R"({"SERVER_URL": "https://s", "Poll_Minutes": 30, "theme": "dark"})", 30, 48600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    dir_.WriteFile("config.json", c.file);
    auto cfg = MustLoad();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->ServerURL, "https://s");
    EXPECT_EQ(cfg->PollMinutes, c.poll);
    EXPECT_EQ(cfg->UIPort, c.port);
    EXPECT_EQ(File(), c.file) << "loading writes nothing";
  }
  // The next rewrite stores the repaired values and drops unknown keys.
  auto cfg = MustLoad();
  ASSERT_TRUE(cfg->SetDirEnabled("x", true));
  EXPECT_EQ(File().find("theme"), std::string::npos);
  EXPECT_NE(File().find("\"poll_minutes\": 30"), std::string::npos);
}

TEST_F(ConfigTest, PlayingLimitAndNotifyAreReadRepairedAndWrittenOnlyWhenChanged) {
  const struct {
    const char* keys;
    std::int64_t kbps;
    bool notify;
    bool told;  // the repair is told on standard error
  } cases[] = {
      {"", 2048, true, false},
      {R"(, "while_playing_kbps": 512, "notify": false)", 512, false, false},
      {R"(, "While_Playing_Kbps": 0)", 0, true, false},  // 0 pauses downloads while playing
      {R"(, "while_playing_kbps": null, "notify": null)", 2048, true, false},
      {R"(, "while_playing_kbps": -1)", 2048, true, true},
      {R"(, "while_playing_kbps": 1.5)", 2048, true, true},
      {R"(, "while_playing_kbps": "fast")", 2048, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::string file = std::string(R"({"server_url": "https://s")") + c.keys + "}";
    dir_.WriteFile("config.json", file);
    ::testing::internal::CaptureStderr();
    auto cfg = MustLoad();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->WhilePlayingKbps, c.kbps);
    EXPECT_EQ(cfg->Notify, c.notify);
    EXPECT_EQ(err.find("config: stored while_playing_kbps ") != std::string::npos, c.told) << err;
    if (c.told) {
      EXPECT_NE(err.find(" is not allowed; using 2048\n"), std::string::npos) << err;
    }
    EXPECT_EQ(File(), file) << "loading writes nothing";
    // A rewrite keeps a changed value and leaves a default one out.
    ASSERT_TRUE(cfg->SetDirEnabled("x", true));
    EXPECT_EQ(File().find("\"while_playing_kbps\": " + std::to_string(c.kbps)) != std::string::npos,
              c.kbps != 2048);
    EXPECT_EQ(File().find("\"notify\": false") != std::string::npos, !c.notify);
  }
}

TEST_F(ConfigTest, DownloadConnectionsAreReadRepairedAndWrittenOnlyWhenChanged) {
  const struct {
    const char* keys;
    std::int64_t connections;
    bool told;  // the repair is told on standard error
  } cases[] = {
      {"", 4, false},
      {R"(, "download_connections": 1)", 1, false},
      {R"(, "download_connections": 8)", 8, false},
      {R"(, "download_connections": null)", 4, false},
      {R"(, "download_connections": 0)", 4, true},
      {R"(, "download_connections": 9)", 4, true},
      {R"(, "download_connections": "8")", 4, true},
      {R"(, "download_connections": 2.5)", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::string file = std::string(R"({"server_url": "https://s")") + c.keys + "}";
    dir_.WriteFile("config.json", file);
    ::testing::internal::CaptureStderr();
    auto cfg = MustLoad();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->DownloadConnections, c.connections);
    EXPECT_EQ(err.find("config: stored download_connections ") != std::string::npos, c.told) << err;
    if (c.told) {
      EXPECT_NE(err.find(" is not allowed (1 to 8); using 4\n"), std::string::npos) << err;
    }
    EXPECT_EQ(File(), file) << "loading writes nothing";
    ASSERT_TRUE(cfg->SetDirEnabled("x", true));
    EXPECT_EQ(File().find("\"download_connections\": " + std::to_string(c.connections)) !=
                  std::string::npos,
              c.connections != 4);
  }
}

TEST_F(ConfigTest, RefusedStoredServerURLIsResetAndTheTokenDropped) {
  for (const char* stored : {R"("http://192.168.1.5")", R"("")", R"("https://u:p@host")"}) {
    SCOPED_TRACE(stored);
    dir_.WriteFile("config.json", std::string(R"({"server_url": )") + stored +
                                      R"(, "device_token_protected": "c2VhbGVk"})");
    auto c = MustLoad();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ServerURL, kDefaultServerURL);
    EXPECT_EQ(c->DeviceTokenProtected(), "");
    const std::string file = File();
    EXPECT_NE(file.find(std::string("\"server_url\": \"") + kDefaultServerURL + "\""), std::string::npos)
        << file;
    EXPECT_EQ(file.find("device_token_protected"), std::string::npos) << file;
  }
}

TEST_F(ConfigTest, UnreadableSettingsStopTheStartAndAreNeverReplaced) {
  const char* files[] = {
      "{not json",
      R"({"poll_minutes": "ten"})",
      R"({"extra_dcs_dirs": "C:\\DCS"})",
      R"(["a list"])",
      "",
  };
  for (const char* content : files) {
    SCOPED_TRACE(content);
    dir_.WriteFile("config.json", content);
    auto c = Config::Load(dir_.path(), platform::RealFileSystem());
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().text().find("config.json"), std::string::npos) << c.error().text();
    EXPECT_EQ(File(), content);
  }
  dir_.WriteFile("config.json", "null");
  EXPECT_TRUE(Config::Load(dir_.path(), platform::RealFileSystem())) << "null reads as an object without keys";
}

TEST_F(ConfigTest, SettingsNotInUtf8StopTheStartNamingTheByte) {
  const struct {
    std::string content;
    std::size_t offset;
  } cases[] = {
      {"{\"device_name\": \"Caf\xE9\"}", 20},       // Windows-1252 e acute
      {"{\"device_name\": \"\xC4nderung\"}", 17},   // Windows-1252 A umlaut
      {"{\"device_name\": \"x\"}\x80", 20},         // a stray continuation byte
      {"{\"device_name\": \"\xC0\xAF\"}", 17},      // an overlong form
      {"{\"device_name\": \"\xED\xA0\x80\"}", 17},  // a surrogate
      {"{\"device_name\": \"\xE2\x82\"}", 17},      // cut short
      {"\xFF\xFE{", 0},                             // UTF-16's byte order mark
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    dir_.WriteFile("config.json", c.content);
    auto loaded = Config::Load(dir_.path(), platform::RealFileSystem());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(),
              dir_.Join("config.json") + ": not valid UTF-8 at byte offset " +
                  std::to_string(c.offset) +
                  "; the file must be saved as UTF-8 (in a text editor: save it with the "
                  "encoding UTF-8), then the agent started again");
    EXPECT_EQ(File(), c.content) << "the file is left as it is";
  }
  // UTF-8, with or without the byte order mark some editors put first, loads.
  for (const std::string prefix : {"", "\xEF\xBB\xBF"}) {
    dir_.WriteFile("config.json", prefix + "{\"device_name\": \"Caf\xC3\xA9 \xF0\x9F\x9B\xA9\"}");
    auto c = MustLoad();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->DeviceName, "Caf\xC3\xA9 \xF0\x9F\x9B\xA9");
  }
}

TEST_F(ConfigTest, SetServerURLKeepsTheTokenOnlyForTheSameURL) {
  const char* file = R"({"server_url": "https://s", "device_token_protected": "c2VhbGVk"})";
  dir_.WriteFile("config.json", file);
  auto c = MustLoad();
  ASSERT_TRUE(c->SetServerURL("https://s"));
  EXPECT_EQ(c->DeviceTokenProtected(), "c2VhbGVk");
  EXPECT_NE(File().find("c2VhbGVk"), std::string::npos);

  ASSERT_TRUE(c->SetServerURL("https://s/"));
  EXPECT_EQ(c->ServerURL, "https://s/");
  EXPECT_EQ(c->DeviceTokenProtected(), "");
  EXPECT_EQ(File().find("device_token_protected"), std::string::npos);

  const std::string before = File();
  auto refused = c->SetServerURL("http://192.168.1.5");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kServerURLNeedsHttps);
  EXPECT_EQ(c->ServerURL, "https://s/");
  EXPECT_EQ(File(), before);
}

TEST_F(ConfigTest, FolderSwitchComparesByFolderKey) {
  auto c = MustLoad();
  ASSERT_TRUE(c->SetDirEnabled("D:/Games/DCS.openbeta/", false));
  ASSERT_TRUE(c->SetDirEnabled("E:/DCS", false));
  ASSERT_TRUE(c->SetDirEnabled("D:/Games//DCS.openbeta", false));
  const std::string d = base::path::Clean("D:/Games/DCS.openbeta");
  const std::string e = base::path::Clean("E:/DCS");
  EXPECT_EQ(c->Dirs().second, (std::vector<std::string>{e, d})) << "one entry, moved to the end";

  ASSERT_TRUE(c->SetDirEnabled("D:/Games/./DCS.openbeta", true));
  EXPECT_EQ(c->Dirs().second, (std::vector<std::string>{e}));
}

TEST_F(ConfigTest, FolderSwitchIgnoresLetterCaseOnWindows) {
  if (base::path::kSeparator != '\\') GTEST_SKIP() << "folder names are case-sensitive here";
  auto c = MustLoad();
  ASSERT_TRUE(c->SetDirEnabled("D:/Games/DCS.openbeta/", false));
  EXPECT_EQ(c->Dirs().second, (std::vector<std::string>{"D:\\Games\\DCS.openbeta"}));
  ASSERT_TRUE(c->SetDirEnabled("d:\\games\\dcs.openbeta", true));
  EXPECT_TRUE(c->Dirs().second.empty());
}

// Fails every write, as a full disk would.
class FullDisk : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  Result<> WriteFile(const std::string& path, std::string_view, int) override {
    return Fail(Error(kSystem, "write " + path + ": no space left on device"));
  }
};

TEST_F(ConfigTest, FailedRewriteKeepsTheOldListAndTheOldFile) {
  FullDisk disk(platform::RealFileSystem());
  dir_.WriteFile("config.json", R"({"server_url": "https://s", "disabled_dcs_dirs": ["A"]})");
  auto c = Config::Load(dir_.path(), disk);
  ASSERT_TRUE(c);
  auto r = (*c)->SetDirEnabled("B", false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no space left on device"), std::string::npos);
  EXPECT_EQ((*c)->Dirs().second, (std::vector<std::string>{"A"}));
  EXPECT_EQ(File(), R"({"server_url": "https://s", "disabled_dcs_dirs": ["A"]})");

  // SetServerURL keeps the new value in memory even when the rewrite fails.
  EXPECT_FALSE((*c)->SetServerURL("https://t"));
  EXPECT_EQ((*c)->ServerURL, "https://t");
}

// A rewrite killed at each of its calls (the file system dies there, as the process would)
// leaves the previous file or the new one, whole: never a mix, an empty file or a lost one.
TEST_F(ConfigTest, RewriteKilledAtEveryCallLeavesTheOldOrTheNewFile) {
  const std::string before =
      R"({"server_url": "https://s", "device_name": "Hangar", "disabled_dcs_dirs": ["A"]})";
  const struct {
    const char* what;
    const char* key;  // of the recorded property
    std::function<Result<>(Config&)> change;
    std::vector<std::string> disabled;  // after the change
    const char* url;                    // after the change
  } cases[] = {
      {"a folder switched off",
       "crash_points_dirs",
       [](Config& c) { return c.SetDirEnabled("B", false); },
       {"A", "B"},
       "https://s"},
      {"a new server",
       "crash_points_url",
       [](Config& c) { return c.SetServerURL("https://t"); },
       {"A"},
       "https://t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto restore = [&] {
      static_cast<void>(
          platform::RemoveAll(platform::RealFileSystem(), dir_.Join("config.json.tmp")));
      dir_.WriteFile("config.json", before);
    };
    restore();
    std::int64_t calls = 0;
    {
      testing::FaultFileSystem counting;
      auto loaded = Config::Load(dir_.path(), counting);
      ASSERT_TRUE(loaded);
      counting.DieAtCall(0);
      ASSERT_TRUE(c.change(**loaded));
      calls = counting.CallsCounted();
    }
    const std::string after = File();
    ASSERT_NE(after, before);

    for (std::int64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(calls));
      restore();
      {
        testing::FaultFileSystem dying;
        auto loaded = Config::Load(dir_.path(), dying);
        ASSERT_TRUE(loaded);
        dying.DieAtCall(n);
        EXPECT_FALSE(c.change(**loaded));
        EXPECT_TRUE(dying.Dead());
      }
      const std::string now = File();
      EXPECT_TRUE(now == before || now == after) << now;
      auto again = MustLoad();
      ASSERT_TRUE(again);
      const bool old = now == before;
      EXPECT_EQ(again->Dirs().second, old ? std::vector<std::string>{"A"} : c.disabled);
      EXPECT_EQ(again->ServerURL, old ? "https://s" : c.url);
      EXPECT_EQ(again->DeviceName, "Hangar");
    }
    EXPECT_GE(calls, 3);
    RecordProperty(c.key, static_cast<int>(calls));
    std::printf(
        "settings rewrite, %s: killed at each of %lld calls, each left the old or the new file\n",
        c.what, static_cast<long long>(calls));
  }
}

}  // namespace
}  // namespace crv::config
