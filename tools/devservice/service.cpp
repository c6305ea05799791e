/*
 * Start brings the parts up in order: folder, saved records, background writer, blob and upload
 * storage, optional demo data, and the HTTP server last, so no request meets a half-loaded
 * service. Each request then goes through Handle, which splits admin and redirect calls from agent
 * calls. Stop takes things down in the reverse sense, ending the requests before the final save.
 */
#include "service.h"

#include <cstdlib>
#include <system_error>

#include "redirect.h"

namespace crv::devservice {

namespace fs = std::filesystem;

namespace {

// How long changed records may wait in memory for the background save while calls keep coming.
constexpr std::chrono::milliseconds kSaveInterval{200};

std::expected<fs::path, std::string> MakeTempFolder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "crv-devservice-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("cannot create a temporary data folder in " + base.string());
  }
  return fs::path(pattern);
}

}  // namespace

// Members are initialised in the order the class declares them. data_dir_ must stay first, because
// the storage paths are built from it after the parameter has been moved from.
Service::Service(fs::path data_dir, bool temporary)
    : data_dir_(std::move(data_dir)),
      temporary_data_(temporary),
      store_(data_dir_ / "state.json"),
      blobs_(data_dir_ / "blobs"),
      uploads_(data_dir_ / "uploads", blobs_),
      agent_(store_, blobs_, uploads_, links_),
      admin_(store_, blobs_, uploads_, links_, faults_, log_) {}

std::expected<std::unique_ptr<Service>, std::string> Service::Start(ServiceOptions options) {
  bool temporary = options.data_dir.empty();
  if (temporary) {
    auto folder = MakeTempFolder();
    if (!folder) return std::unexpected(folder.error());
    options.data_dir = *folder;
  }
  std::error_code ec;
  fs::create_directories(options.data_dir, ec);
  if (ec) {
    return std::unexpected("cannot create data folder " + options.data_dir.string() + ": " +
                           ec.message());
  }
  std::unique_ptr<Service> service(new Service(options.data_dir, temporary));
  if (auto r = service->store_.Load(); !r) return std::unexpected(r.error());
  // Started only after Load, so the background save can't run on records that are not loaded yet.
  service->writer_ = std::make_unique<StoreWriter>(service->store_, kSaveInterval);
  if (auto r = service->blobs_.Init(); !r) return std::unexpected(r.error());
  if (auto r = service->uploads_.Init(); !r) return std::unexpected(r.error());
  if (options.demo) {
    auto seed = SeedDemo(service->store_, service->blobs_, options.data_dir / "demo-liveries");
    if (!seed) return std::unexpected(seed.error());
    service->demo_seed_ = std::move(*seed);
  }
  // The object stays at this address when the unique_ptr is returned, so the handler may keep the
  // raw pointer. The service owns the server and stops it before going away.
  Service* raw = service.get();
  auto server = HttpServer::Start(options.host, options.port,
                                  [raw](const Request& req, BodyReader& body) {
                                    return raw->Handle(req, body);
                                  });
  if (!server) return std::unexpected(server.error());
  service->server_ = std::move(*server);
  return service;
}

Service::~Service() {
  // Ends the request threads and the writer before the folder they use is removed. It also runs
  // when Start gives up early, hence the null checks in Stop.
  Stop();
  if (temporary_data_) {
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
  }
}

std::uint16_t Service::port() const { return server_ ? server_->port() : 0; }

std::string Service::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void Service::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    // Set before the server is stopped: that waits for request threads, and one held in a long
    // delay would otherwise keep it waiting. The writer comes last to catch what the final
    // requests changed.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (server_) server_->Stop();
  if (writer_) writer_->Stop();
}

void Service::Sleep(std::chrono::milliseconds delay) {
  std::unique_lock lock(stop_mu_);
  stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

Response Service::Handle(const Request& req, BodyReader& body) {
  // Admin and redirect calls return before the faults and the log, so they neither use up a fault
  // nor appear in the list.
  if (req.path.starts_with("/admin/")) return admin_.Handle(req, body);
  if (req.path == kRedirectPath) return RedirectAnswer(req);

  FaultEffects effects = faults_.Take(req.method_text, req.path);
  if (effects.delay.count() > 0) Sleep(effects.delay);
  // Pacing is set before the agent API gets the body to read.
  if (effects.throttle) body.Pace(*effects.throttle);
  std::int64_t device_id = 0;
  Response res;
  if (effects.replacement) {
    res = std::move(*effects.replacement);
  } else {
    res = agent_.Handle(req, body, device_id);
  }
  effects.ApplyTo(res);
  // Logged after the effects are applied, so the status is the one returned. The device id stays 0
  // when a fault replaced the answer, because the agent API was not asked.
  log_.Add(req, res.status, device_id);
  return res;
}

}  // namespace crv::devservice
