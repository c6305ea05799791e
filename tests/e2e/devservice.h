#pragma once

// The development service, started for one test with a fresh data folder.

#include <memory>
#include <string>

#include "agent.h"
#include "http.h"

namespace crv::e2e {

class DevService {
 public:
  // Starts the service; url() is empty when it did not start (the test then fails).
  DevService();
  const std::string& url() const { return url_; }
  std::string Log() const { return process_ ? process_->Stdout() + process_->Stderr() : ""; }

  // An admin call; the answer's JSON, or null on failure (the test sees it).
  nlohmann::json Admin(const std::string& method, const std::string& path,
                       const nlohmann::json& body = nullptr) const;

 private:
  TempFolder data_;
  std::unique_ptr<Process> process_;
  std::string url_;
};

}  // namespace crv::e2e
