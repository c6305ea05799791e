// The development service as one object: the records, blob and upload storage, link codes,
// fault injection and request log, the agent API and the admin interface, served over HTTP on
// a loopback address. Tests start it in-process; main.cpp wraps it in a program.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "admin_api.h"
#include "agent_api.h"
#include "blobs.h"
#include "demo_seed.h"
#include "faults.h"
#include "http_server.h"
#include "links.h"
#include "request_log.h"
#include "store.h"
#include "store_writer.h"
#include "uploads.h"

namespace crv::devservice {

struct ServiceOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // Where blobs, upload sessions and the saved records live. Empty: a new temporary folder
  // that is removed when the service stops.
  std::filesystem::path data_dir;
  bool demo = false;
};

class Service {
 public:
  static std::expected<std::unique_ptr<Service>, std::string> Start(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The demo records created at this start; none without --demo or when the data folder
  // already held records.
  const std::optional<DemoSeed>& demo_seed() const { return demo_seed_; }

  // Ends waits of delayed answers, closes the connections and waits for their threads, then
  // writes the records that changed since the last background save.
  void Stop();

 private:
  explicit Service(std::filesystem::path data_dir, bool temporary);
  Response Handle(const Request& req, BodyReader& body);
  // Sleeps for `delay` unless the service stops first.
  void Sleep(std::chrono::milliseconds delay);

  std::filesystem::path data_dir_;
  bool temporary_data_;
  Store store_;
  std::unique_ptr<StoreWriter> writer_;  // started once the records are loaded
  BlobStore blobs_;
  UploadStore uploads_;
  LinkRegistry links_;
  FaultInjector faults_;
  RequestLog log_;
  AgentApi agent_;
  AdminApi admin_;
  std::optional<DemoSeed> demo_seed_;
  std::unique_ptr<HttpServer> server_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace crv::devservice
