#pragma once

// Access to the development service (tools/devservice) from tests. scripts/with-devservice.sh
// starts it and sets CRV_DEVSERVICE_URL (and CRV_REQUIRE_DEVSERVICE=1). Without that variable
// the integration tests skip, unless CRV_REQUIRE_DEVSERVICE is 1, when they fail.
//
// The admin calls set up what a test needs (accounts, pools, devices, published liveries,
// approved link codes, injected faults) over the service's "/admin/" interface.
//
// One service serves the whole test run, so tests stay independent of each other and of their
// order by these rules: each test makes its own accounts and pools (NewLinkedDevice, names from
// UniqueName) and looks only at its own devices' requests and reports; content that a test
// uploads is its own (the service keeps every blob it was given, whoever gave it); and the
// test executable resets the rest before every test (ResetForTest), so no fault, logged request
// or setting of one test reaches the next.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace crv::testing {

// Use at the start of a test body (the test file includes gtest) (or SetUp): leaves `url` with the
// service's address, or skips the test (fails it when CRV_REQUIRE_DEVSERVICE=1).
#define CRV_NEED_DEVSERVICE(url)                                                       \
  do {                                                                                 \
    auto crv_found_ = ::crv::testing::DevServiceURL();                                 \
    if (!crv_found_) {                                                                 \
      if (::crv::testing::DevServiceRequired()) {                                      \
        FAIL() << "CRV_REQUIRE_DEVSERVICE=1 but CRV_DEVSERVICE_URL is not set";        \
      }                                                                                \
      GTEST_SKIP() << "no development service (run under scripts/with-devservice.sh)"; \
    }                                                                                  \
    url = *crv_found_;                                                                 \
  } while (0)

// CRV_DEVSERVICE_URL without trailing "/", or nullopt when unset or empty.
std::optional<std::string> DevServiceURL();
// True when CRV_REQUIRE_DEVSERVICE is "1".
bool DevServiceRequired();

// `prefix` followed by a text no other call in this test run gives, for names the service wants
// unique (accounts).
std::string UniqueName(const std::string& prefix);

// A file of a livery to publish: text, or any bytes.
struct DevFile {
  std::string path;
  std::string content;
};

// What publishing gave.
struct DevVersion {
  std::int64_t livery_id = 0;
  std::int64_t version_id = 0;
  std::int64_t version_no = 0;
  std::string manifest_hash;
};

// A linked device ready to call the agent API: its account, pool and token.
struct DevDevice {
  std::int64_t account_id = 0;
  std::int64_t pool_id = 0;
  std::int64_t device_id = 0;
  std::string token;
};

// The admin interface of one service. Every call fails with the service's status and answer
// text when it refuses.
class DevService {
 public:
  explicit DevService(std::string url) : url_(std::move(url)) {}
  const std::string& url() const { return url_; }

  // Sends one admin request with a JSON body (none when null) and returns the answer's JSON.
  Result<base::Json> Admin(const std::string& method, const std::string& path,
                           const base::Json& body = nullptr) const;

  Result<std::int64_t> CreateAccount(const std::string& name) const;
  Result<std::int64_t> CreatePool(const std::string& name) const;
  Result<> AddMember(std::int64_t pool_id, std::int64_t account_id,
                     const std::string& role = "member") const;
  // A device of the account with a known token (a fresh random one when empty).
  Result<DevDevice> CreateDevice(std::int64_t account_id, const std::string& token = "") const;
  // A fresh account (name made unique) in a fresh pool, with a device; the usual start.
  Result<DevDevice> NewLinkedDevice(const std::string& role = "owner") const;
  Result<> ApproveLink(const std::string& code, std::int64_t account_id) const;
  Result<> RefuseLink(const std::string& code) const;
  // Publishes a version of a livery from its files (sent inline as Base64). With `exact_name`
  // the service matches an existing livery by its exact name, so a name that differs from
  // one in the pool only in letter case makes a livery of its own.
  Result<DevVersion> Publish(std::int64_t pool_id, std::int64_t account_id,
                             const std::string& aircraft, const std::string& name,
                             const std::vector<DevFile>& files, bool exact_name = false) const;
  // Publishes a version from a folder on this machine (large data).
  Result<DevVersion> PublishFolder(std::int64_t pool_id, std::int64_t account_id,
                                   const std::string& aircraft, const std::string& name,
                                   const std::string& folder) const;
  // Adds a fault rule (see tools/devservice/faults.h for its members); returns its id.
  Result<std::int64_t> AddFault(const base::Json& rule) const;
  Result<> ClearFaults() const;
  // The requests the service logged whose path starts with `prefix`, oldest first.
  Result<base::Json> Requests(const std::string& prefix) const;
  // The same, only those that device `device_id` made.
  Result<std::vector<base::Json>> DeviceRequests(std::int64_t device_id,
                                                 const std::string& prefix) const;
  Result<> ClearRequests() const;
  // Forgets a stored blob, so that an upload of that content needs it again (fails when the
  // service does not hold it).
  Result<> RemoveBlob(const std::string& hash) const;
  // The service's settings (latest_agent, link_expires_in, chunk_size, link_url).
  Result<base::Json> Settings() const;
  // Before a test: drops every fault, clears the request log and sets `settings` (what
  // Settings() gave before the first test).
  Result<> ResetForTest(const base::Json& settings) const;

 private:
  std::string url_;
};

}  // namespace crv::testing
