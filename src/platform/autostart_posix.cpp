#include "base/path.h"
#include "platform/autostart.h"
#include "platform/fs.h"
#include "platform/host.h"

namespace crv::platform {
namespace {

std::string AutostartDir() {
  if (auto xdg = GetEnv("XDG_CONFIG_HOME"); xdg && base::path::IsAbs(*xdg)) {
    return base::path::Join(*xdg, "autostart");
  }
  return base::path::Join(HomeDir(), ".config", "autostart");
}

// The value of the desktop entry's Exec key for `path`: quoted, with the characters special
// inside quotes escaped and "%" doubled (field codes); then every backslash escaped once more,
// since the key is a string value whose own escapes are read first.
std::string ExecQuoted(const std::string& path) {
  std::string quoted;
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  std::string out = "\"";
  for (char c : quoted) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out + "\"";
}

}  // namespace

Result<> SetStartAtLogon(const std::string& exe) {
  FileSystem& fs = RealFileSystem();
  const std::string dir = AutostartDir();
  if (auto r = fs.MakeDirs(dir, 0700); !r) return r;
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Corvane Livery Agent\n"
      "Comment=Keeps DCS World liveries in step with your squad's pools\n"
      "Exec=" + ExecQuoted(exe) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomic(fs, StartAtLogonLocation(), entry, 0644);
}

void RemoveStartAtLogon() { (void)RealFileSystem().RemoveFile(StartAtLogonLocation()); }

std::string StartAtLogonLocation() { return base::path::Join(AutostartDir(), "crv-agent.desktop"); }

}  // namespace crv::platform
