#pragma once

// The fixture the control server's tests share: the whole agent chain start-up builds, in a
// temporary agent directory, with the server on a free port.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "testing/raw_http.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "ui/server.h"

namespace crv::ui {

inline int FreePort() {
  auto probe = HttpServer::Listen("127.0.0.1", 0);
  return probe ? (*probe)->port() : 0;
}

// The whole chain start-up builds (settings, log, state, client, engine, server) in a
// temporary agent directory, with the server listening on a free port.
class ServerTest : public ::testing::Test {
 protected:
  // `http`, when given, is the service client's transport instead of the real one.
  void Build(const std::string& service_url, std::unique_ptr<platform::HttpClient> http = nullptr) {
    port_ = FreePort();
    dir_.WriteFile("config.json", "{\"server_url\": \"" + service_url +
                                      "\", \"ui_port\": " + std::to_string(port_) + "}");
    auto cfg = config::Config::Load(dir_.path(), platform::RealFileSystem());
    ASSERT_TRUE(cfg) << cfg.error().text();
    cfg_ = std::move(*cfg);
    log_ = sync::Log::NewLog(dir_.path(), platform::RealFileSystem());
    auto st = state::State::Load(dir_.path(), platform::RealFileSystem());
    ASSERT_TRUE(st);
    st_ = std::move(*st);
    client_ = http ? api::Client::New(service_url, [this] { return cfg_->Token(); }, "0.1.11",
                                      std::move(http), platform::RealFileSystem())
                   : api::Client::New(service_url, [this] { return cfg_->Token(); }, "0.1.11",
                                      platform::RealFileSystem());
    engine_ = sync::Engine::New(*cfg_, *st_, *client_, platform::RealFileSystem(), *log_, "0.1.11",
                                dir_.path());
    server_ = std::make_unique<Server>(*engine_, "0.1.11", [this] { ++quits_; });
    // No file manager opens during a test; the folders asked for are kept instead.
    server_->OpenFolder = [this](const std::string& folder) -> Result<> {
      std::lock_guard lock(opened_mu_);
      opened_.push_back(folder);
      return {};
    };
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(opened_mu_);
    return opened_;
  }
  void Start() {
    serving_ = std::thread([this] { listened_ = server_->Listen(run_.get_token()); });
    ASSERT_TRUE(testing::Send(port_, "GET", "/api/log").status == 200 || WaitServing());
  }
  bool WaitServing() {
    return testing::WaitUntil(
        [this] { return testing::Send(port_, "GET", "/api/log").status == 200; });
  }
  void TearDown() override {
    run_.request_stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }
  testing::RawResponse Post(const std::string& path, const std::string& body = "") {
    return testing::Send(port_, "POST", path, "X-Requested-With: crv-agent\r\n", body);
  }
  // Waits (bounded, as a guard against a hang) until a log line contains `text`.
  bool Logged(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      for (const auto& line : log_->Tail(400)) {
        if (line.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  testing::TempDir dir_;
  testing::ScopedEnv agent_dir_{"CRV_AGENT_DIR", dir_.path().c_str()};
  testing::ScopedEnv saved_games_{"CRV_SAVED_GAMES", dir_.Join("Saved Games").c_str()};
  // The sealing key of a linked PC goes into the test's folder, not the user's home.
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", dir_.Join("data-home").c_str()};
  int port_ = 0;
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<sync::Log> log_;
  std::unique_ptr<state::State> st_;
  std::unique_ptr<api::Client> client_;
  std::unique_ptr<sync::Engine> engine_;
  std::unique_ptr<Server> server_;
  std::atomic<int> quits_{0};
  std::mutex opened_mu_;
  std::vector<std::string> opened_;
  std::stop_source run_;
  std::thread serving_;
  Result<> listened_;
};

}  // namespace crv::ui
