// Test helpers: temporary folders, a small blocking HTTP client, and a running service with
// shortcuts for the admin calls that most tests need.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json_fields.h"
#include "service.h"

namespace crv::devservice::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, std::string_view content);
std::string ReadFile(const std::filesystem::path& path);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  int status = 0;                             // 0: no answer at all
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool complete = false;  // false when the connection ended before the announced body did

  std::string Header(const std::string& lower_name) const;
  Json JsonBody() const;  // null when the body is not JSON
};

// One request on a fresh connection to 127.0.0.1:port.
HttpResult Fetch(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body = "", const Headers& headers = {});

// A service on a free loopback port with its data in a temporary folder.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::uint16_t port() const { return service_->port(); }

  // Admin call that must succeed (200); returns the JSON answer.
  Json Admin(const std::string& method, const std::string& path, const Json& body = nullptr);
  // Admin call whatever its status.
  HttpResult AdminRaw(const std::string& method, const std::string& path,
                      const Json& body = nullptr);

  // Agent call with a bearer token (none when `token` is empty) and a JSON body (none when
  // null).
  HttpResult Agent(const std::string& method, const std::string& path, const std::string& token,
                   const Json& body = nullptr, Headers headers = {});

  std::int64_t CreateAccount(const std::string& name);
  std::int64_t CreatePool(const std::string& name);
  void AddMember(std::int64_t pool, std::int64_t account, const std::string& role = "member");
  // A linked device of the account; returns its bearer token.
  std::string NewDevice(std::int64_t account);
  // Publishes files given as path -> content as the account; returns the commit answer.
  Json Publish(std::int64_t pool, std::int64_t account, const std::string& aircraft,
               const std::string& name, const std::map<std::string, std::string>& files);

  TempDir data_;
  std::unique_ptr<Service> service_;
};

}  // namespace crv::devservice::testing
