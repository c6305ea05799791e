/*
 * Plays a user's desktop around one agent: a folder of its own holds the config, the downloads,
 * the installed program and a script that records what the browser is asked to open. Download
 * makes copies of the agent that differ in an appended mark, and MarkOf reads the mark back, so a
 * test can tell which copy lies at a path. The start entry is a file in that folder for the native
 * build and a registry value under Wine, which the destructor deletes.
 */
#include "desktop.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace crv::e2e {

using namespace std::chrono_literals;

namespace {

// What Download appends to the program before its mark.
constexpr char kMarkPrefix[] = "\ncrv-e2e download: ";

constexpr char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

}  // namespace

Ran RunCommand(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env) {
  Process p = Process::Start(argv, env);
  Ran r;
  // An empty result from Wait becomes -1, so callers that compare with 0 treat it as a failure.
  r.status = p.Wait(120s).value_or(-1);
  r.out = p.Stdout();
  return r;
}

Desktop::Desktop(const AgentRunner& agent, int port, const std::string& server)
    : agent_(agent), port_(port) {
  // The browser: a stand-in for xdg-open (which Wine's browser launcher calls too).
  WriteFile(dir_ / "bin/xdg-open", "#!/bin/sh\necho \"$*\" >> '" + dir_ / "opened.txt" + "'\n");
  // The script needs the execute bit to be run as a command through PATH.
  std::filesystem::permissions(dir_ / "bin/xdg-open", std::filesystem::perms::owner_all);
  std::string settings = "{\"ui_port\": " + std::to_string(port);
  if (!server.empty()) settings += ", \"server_url\": \"" + server + "\"";
  WriteFile(dir_ / "agent/config.json", settings + "}");
  env_ = {{"CRV_AGENT_DIR", agent_.AgentPath(dir_ / "agent")},
          {"CRV_SAVED_GAMES", agent_.AgentPath(dir_ / "Saved Games")},
          {"XDG_CONFIG_HOME", dir_ / "config"},
          {"XDG_DATA_HOME", dir_ / "data-home"},
          {"PATH", dir_ / "bin" + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
          {"DISPLAY", std::nullopt}};
}

Desktop::~Desktop() {
  if (agent_.build() == Build::kWindows && StartEntry()) {
    RunCommand({CRV_WINE_RUN, "reg", "delete", kRunKey, "/v", "CorvaneLiveryAgent", "/f"});
  }
}

std::string Desktop::Source() const {
  return agent_.build() == Build::kWindows ? CRV_WINDOWS_AGENT : CRV_AGENT_BIN;
}

std::string Desktop::Download(const std::string& mark) const {
  const std::string path = dir_ / ("Downloads/" + ExeName());
  std::filesystem::create_directories(dir_ / "Downloads");
  // Overwriting starts again from the unmarked program, so a second download carries one mark, not
  // two.
  std::filesystem::copy_file(Source(), path, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(path, std::ios::binary | std::ios::app) << kMarkPrefix << mark << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::string Desktop::MarkOf(const std::string& path) const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  const auto source_size = std::filesystem::file_size(Source(), ec);
  if (ec || size <= source_size) return "";
  const auto head = [](const std::string& file, std::size_t n) {
    std::string bytes(n, '\0');
    std::ifstream(file, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(n));
    return bytes;
  };
  // At most the first 65536 bytes are compared, which tells a copy of this program from another
  // file without reading all of it.
  const std::size_t n = std::min<std::size_t>(source_size, 1 << 16);
  if (head(path, n) != head(Source(), n)) return "";
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(source_size));
  std::string tail(size - source_size, '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  const std::string prefix = kMarkPrefix;
  // The prefix ends in a space, so a tail that passes both checks is at least one character longer
  // than the prefix and the length below cannot wrap. With a source of 1000 bytes and the mark
  // "v2", the tail is 19 + 2 + 1 = 22 characters, and 22 - 19 - 1 = 2 are returned.
  if (!tail.starts_with(prefix) || !tail.ends_with("\n")) return "";
  return tail.substr(prefix.size(), tail.size() - prefix.size() - 1);
}

std::string Desktop::Installed() const { return dir_ / ("agent/" + ExeName()); }
std::string Desktop::AgentFile(const std::string& name) const { return ReadFile(dir_ / ("agent/" + name)); }

Process Desktop::Start(const std::string& path, const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  if (agent_.build() == Build::kWindows) argv.push_back(CRV_WINE_RUN);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  return Process::Start(argv, env_);
}

// Returns nullopt when there is no entry, and "" when there is one but no command can be found in
// it.
std::optional<std::string> Desktop::StartEntry() const {
  if (agent_.build() == Build::kNative) {
    const std::string file = dir_ / "config/autostart/crv-agent.desktop";
    if (!Exists(file)) return std::nullopt;
    const std::string text = ReadFile(file);
    const auto at = text.find("\nExec=");
    if (at == std::string::npos) return "";
    // The 6 skips "\nExec=". With `at` 10 and the next line break at 30, the command is the 14
    // characters from 16 on; without a further line break the length is huge and substr stops at
    // the end of the text.
    return text.substr(at + 6, text.find('\n', at + 1) - at - 6);
  }
  const Ran r = RunCommand({CRV_WINE_RUN, "reg", "query", kRunKey, "/v", "CorvaneLiveryAgent"});
  if (r.status != 0) return std::nullopt;
  const auto at = r.out.find("REG_SZ");
  if (at == std::string::npos) return "";
  // The value follows its type on the same line; Trim removes the spaces between them and a
  // trailing carriage return.
  return Trim(r.out.substr(at + 6, r.out.find('\n', at) - at - 6));
}

bool Desktop::WriteStartEntry(const std::string& command) const {
  if (agent_.build() == Build::kNative) {
    WriteFile(dir_ / "config/autostart/crv-agent.desktop",
              "[Desktop Entry]\nType=Application\nName=Corvane Livery Agent\nExec=" + command +
                  "\nTerminal=false\n");
    return true;
  }
  // With /f an existing value is replaced without a prompt, which would otherwise wait for an
  // answer.
  return RunCommand({CRV_WINE_RUN, "reg", "add", kRunKey, "/v", "CorvaneLiveryAgent", "/t",
                     "REG_SZ", "/d", command, "/f"})
             .status == 0;
}

HttpAnswer Desktop::Page(const std::string& method, const std::string& path) const {
  std::vector<std::pair<std::string, std::string>> h;
  if (method == "POST") h = {{"X-Requested-With", "crv-agent"}};
  return HttpDo(method, "http://127.0.0.1:" + std::to_string(port_) + path, h);
}

void Desktop::QuitAgent() const {
  Page("POST", "/api/quit");
  // The answer to the quit request does not show that the agent has ended, so the page is polled
  // for up to 30 seconds until the status is 0.
  Eventually([&] { return Page("GET", "/api/status").status == 0; }, 30s);
}

}  // namespace crv::e2e
