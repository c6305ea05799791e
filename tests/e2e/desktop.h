#pragma once

// A user's PC as the install and tray tests need it: a "Downloads" folder with the agent in it,
// the agent directory, the start-at-logon entry (read back with Wine's reg.exe, or the XDG
// autostart file), a browser that only notes the pages it is asked to open, and the agent's
// page.

#include <map>
#include <optional>
#include <string>

#include "agent.h"
#include "http.h"

namespace crv::e2e {

class Desktop {
 public:
  // `port` is written as ui_port into the settings; `server` (when not empty) as server_url.
  Desktop(const AgentRunner& agent, int port, const std::string& server = "");
  ~Desktop();  // removes a start entry this test left in the shared Wine prefix

  // The environment for every start of the agent.
  std::map<std::string, std::optional<std::string>> Env() const { return env_; }

  // Puts a copy of the agent's program into Downloads with `mark` appended, so that two
  // downloads differ, and returns its path as seen from here.
  std::string Download(const std::string& mark) const;
  // The mark of the download of which `path` is an exact copy; empty when it is none. Reads
  // only the file's ends: the native program is large, and whole copies compared (and printed
  // by a failing expectation) would take minutes.
  std::string MarkOf(const std::string& path) const;
  // The installed executable and the agent's files, as seen from here.
  std::string Installed() const;
  std::string AgentFile(const std::string& name) const;

  // Starts a program of the agent's build at `path` (as seen from here) with `args`.
  Process Start(const std::string& path, const std::vector<std::string>& args) const;

  // The start-at-logon entry's command, or nullopt when there is none.
  std::optional<std::string> StartEntry() const;
  // Writes the start-at-logon entry with `command`, as an install would; true when written.
  bool WriteStartEntry(const std::string& command) const;

  // The pages the agent asked the browser to open, one per line, in order.
  std::string OpenedPages() const { return ReadFile(dir_ / "opened.txt"); }

  HttpAnswer Page(const std::string& method, const std::string& path) const;
  bool PageAnswers() const { return Page("GET", "/api/status").status == 200; }
  std::string PageURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Asks the agent on the port to quit and waits until its page is gone.
  void QuitAgent() const;

  const AgentRunner& agent() const { return agent_; }
  const TempFolder& dir() const { return dir_; }
  std::string ExeName() const { return agent_.build() == Build::kWindows ? "crv-agent.exe" : "crv-agent"; }

 private:
  std::string Source() const;  // the agent's program as built

  const AgentRunner& agent_;
  int port_;
  TempFolder dir_;
  std::map<std::string, std::optional<std::string>> env_;
};

// Runs a command to its end (within 120 s) and gives its status and standard output.
struct Ran {
  int status = -1;
  std::string out;
};
Ran RunCommand(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace crv::e2e
