/*
 * Checks the desktop-entry form of the autostart setting: writes it for two program paths,
 * compares the file byte for byte, then removes it twice. Each pass writes the same file, so the
 * second also covers replacing an existing entry.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "testing/temp_dir.h"

namespace crv::platform {
namespace {

TEST(AutostartTest, DesktopEntryIsWrittenAndRemoved) {
  if (base::path::kSeparator == '\\') {
    GTEST_SKIP() << "the Run value is read back with reg query by the end-to-end test";
  }
  testing::TempDir tmp;
  // Redirects the configuration folder into the temporary one, so the test leaves the user's own
  // autostart entries alone.
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", tmp.Join("config").c_str());
  const std::string entry = tmp.Join("config/autostart/crv-agent.desktop");
  EXPECT_EQ(StartAtLogonLocation(), entry);

  // The second path needs two layers of escaping, quoting inside Exec and then the string escapes
  // of the file format: % becomes %%, a quote or dollar sign gains two backslashes, and one
  // backslash becomes four.
  const struct {
    const char* exe;
    const char* exec_line;
  } cases[] = {
      {"/home/pilot/.config/crv/crv-agent", "Exec=\"/home/pilot/.config/crv/crv-agent\""},
      {"/opt/My Games/100% \"odd\" $dir\\crv-agent",
       "Exec=\"/opt/My Games/100%% \\\\\"odd\\\\\" \\\\$dir\\\\\\\\crv-agent\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    ASSERT_TRUE(SetStartAtLogon(c.exe));
    EXPECT_EQ(tmp.ReadFile("config/autostart/crv-agent.desktop"),
              std::string("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Corvane Livery Agent\n"
                          "Comment=Keeps DCS World liveries in step with your squad's pools\n") +
                  c.exec_line +
                  "\n"
                  "Terminal=false\n"
                  "X-GNOME-Autostart-enabled=true\n");
    EXPECT_FALSE(tmp.Exists("config/autostart/crv-agent.desktop.tmp"));
  }
  RemoveStartAtLogon();
  EXPECT_FALSE(tmp.Exists("config/autostart/crv-agent.desktop"));
  RemoveStartAtLogon();  // a missing entry is fine
  EXPECT_TRUE(tmp.Exists("config/autostart")) << "the folder is the desktop's, and stays";
}

}  // namespace
}  // namespace crv::platform
