/*
 * Records what a sync step reports and builds the objects such a step works on. RecordingProgress
 * takes every callback under one mutex; a transfer runs from StartTransfer through its pieces to
 * EndTransfer, when the last view of its meter is kept. SyncWorld::Start has to succeed before the
 * other SyncWorld methods are used, since they rely on the service, client, device and root it
 * fills in. What the device did is then read back from the service.
 */
#include "testing/sync_world.h"

#include "base/path.h"
#include "base/version.h"

namespace crv::testing {

void RecordingProgress::SetActivity(const std::string& text) {
  std::lock_guard lock(mu_);
  activities_.push_back(text);
}
void RecordingProgress::SetLeft(bool up, std::int64_t liveries) {
  std::lock_guard lock(mu_);
  // Index 1 is for uploads and 0 for downloads. The number reaches a meter only when the next
  // transfer in that direction starts; a running one keeps its own.
  left_[up ? 1 : 0] = liveries;
}
void RecordingProgress::StartTransfer(bool up, const std::string& aircraft,
                                      const std::string& name, std::int64_t total) {
  std::lock_guard lock(mu_);
  // A transfer still open when the next one starts is stored as if it had ended, so its view is
  // not lost.
  if (meter_) transfers_.push_back(meter_->View(sync::TransferMeter::Clock::now()));
  meter_.emplace(up, aircraft, name, total, left_[up ? 1 : 0],
                 sync::TransferMeter::Clock::now());
  meter_up_ = up;
}
void RecordingProgress::PieceStarted(std::int64_t in_place) {
  std::lock_guard lock(mu_);
  if (meter_) meter_->PieceStarted(in_place);
}
void RecordingProgress::Moved(std::int64_t n) {
  std::lock_guard lock(mu_);
  // Bytes reported while no transfer is open are not counted here, unlike in Fetched.
  if (!meter_) return;
  meter_->Moved(n, sync::TransferMeter::Clock::now());
  (meter_up_ ? up_ : down_) += n;
}
void RecordingProgress::PieceDone(std::int64_t size) {
  std::lock_guard lock(mu_);
  if (meter_) meter_->PieceDone(size);
}
void RecordingProgress::Fetched(std::int64_t moved, std::optional<std::int64_t> done) {
  std::lock_guard lock(mu_);
  // Added to the download total even with no transfer open or during an upload; only the meter of
  // a download is advanced.
  down_ += moved;
  if (meter_ && !meter_up_) meter_->Advance(moved, done, sync::TransferMeter::Clock::now());
}
void RecordingProgress::EndTransfer() {
  std::lock_guard lock(mu_);
  // Without an open transfer this stores nothing, so a second EndTransfer adds no duplicate view.
  if (meter_) transfers_.push_back(meter_->View(sync::TransferMeter::Clock::now()));
  meter_.reset();
}
void RecordingProgress::Record(sync::Event event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}
std::vector<sync::TransferView> RecordingProgress::transfers() const {
  // The list is copied under the lock, so a test can examine the result while another thread goes
  // on reporting.
  std::lock_guard lock(mu_);
  return transfers_;
}
std::vector<sync::Event> RecordingProgress::events() const {
  std::lock_guard lock(mu_);
  return events_;
}
std::vector<std::string> RecordingProgress::activities() const {
  std::lock_guard lock(mu_);
  return activities_;
}
std::int64_t RecordingProgress::bytes_down() const {
  std::lock_guard lock(mu_);
  return down_;
}
std::int64_t RecordingProgress::bytes_up() const {
  std::lock_guard lock(mu_);
  return up_;
}

// Stops at the first failure and leaves the later members unset. The device comes first because
// its pool is the one the second account joins, and its id makes that account's name: device 7
// gives "wingman-7".
Result<> SyncWorld::Start(const std::string& url) {
  service = std::make_unique<DevService>(url);
  auto made = service->NewLinkedDevice("member");
  if (!made) return Fail(made.error());
  device = *made;
  auto other = service->CreateAccount("wingman-" + std::to_string(device.device_id));
  if (!other) return Fail(other.error());
  other_account = *other;
  if (auto r = service->AddMember(device.pool_id, other_account, "owner"); !r) return r;

  agent_dir = dir.Join("agent");
  root.Variant = "DCS";
  root.Path = dir.Join("Saved Games/DCS");
  root.Liveries = base::path::Join(root.Path, "Liveries");
  // Both folders are made through the fault-injecting file system, so these calls are among those
  // it has seen before the test's own steps begin.
  if (auto r = fs.MakeDirs(agent_dir, 0755); !r) return r;
  if (auto r = fs.MakeDirs(root.Liveries, 0755); !r) return r;

  // Copied into the callback, so the client does not depend on the lifetime of `device` and does
  // not notice a later change to its token.
  const std::string token = device.token;
  client = api::Client::New(url, [token] { return token; }, kVersion,
                            platform::NewHttpClient(std::chrono::minutes(10),
                                                    std::chrono::minutes(10)),
                            fs);
  // State, log and client share one `fs`, so a fault set there can reach the file work of all
  // three.
  auto loaded = state::State::Load(agent_dir, fs);
  if (!loaded) return Fail(loaded.error());
  state = std::move(*loaded);
  log = sync::Log::NewLog(agent_dir, fs);
  return {};
}

Result<DevVersion> SyncWorld::Publish(const std::string& aircraft, const std::string& name,
                                      const std::vector<DevFile>& files) const {
  return service->Publish(device.pool_id, other_account, aircraft, name, files);
}

// Searches every pool, since the id alone does not tell which one holds the livery. The pair holds
// copies, because the answer is gone once this returns; an id that is not found is a failure, not
// an empty result.
Result<std::pair<api::SyncPool, api::SyncLivery>> SyncWorld::Find(std::int64_t livery_id) const {
  auto answer = client->Sync(std::stop_token(), "");
  if (!answer) return Fail(answer.error());
  for (const api::SyncPool& pool : answer->Pools) {
    for (const api::SyncLivery& l : pool.Liveries) {
      if (l.ID == livery_id) return std::make_pair(pool, l);
    }
  }
  return Fail("livery " + std::to_string(livery_id) + " is not in the sync answer");
}

Result<std::vector<base::Json>> SyncWorld::Requests(const std::string& prefix) const {
  return service->DeviceRequests(device.device_id, prefix);
}

Result<std::vector<base::Json>> SyncWorld::Downloads() const {
  auto reports = service->Admin("GET", "/admin/reports");
  if (!reports) return Fail(reports.error());
  std::vector<base::Json> mine;
  for (const base::Json& d : (*reports)["downloads"]) {
    // The reports cover other devices too. One without a device_id counts as 0 and so does not
    // match a real device.
    if (d.value("device_id", std::int64_t{0}) == device.device_id) mine.push_back(d);
  }
  return mine;
}

std::string SyncWorld::Folder(const std::string& aircraft, const std::string& name) const {
  return base::path::Join(root.Liveries, aircraft, name);
}

std::string Bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  // Mixed with a constant because a state of 0 would stay 0 through the shifts below, and seed 0
  // would give only zero bytes.
  std::uint32_t x = 2166136261u ^ static_cast<std::uint32_t>(seed);
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the low 8 bits of each state. The length plays no part in the sequence, so Bytes(10,
    // s) equals the first 10 bytes of Bytes(20, s).
    s[i] = static_cast<char>(x);
  }
  return s;
}

}  // namespace crv::testing
