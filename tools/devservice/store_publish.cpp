// The store's side of publishing: the livery a version goes to, and committing the version.
#include "store.h"

#include <algorithm>

#include "encoding.h"
#include "store_shared.h"

namespace crv::devservice {

using store_internal::Now;

// Livery names are matched without regard to ASCII letter case, as folder names on Windows.
void Store::IndexLiveryLocked(const Livery& livery) {
  // One key can hold several ids, since a publish with an exact name may add `HOG` beside `Hog`.
  // Inserting an id that is already there changes nothing, so CommitVersion can call this for
  // every version.
  livery_names_[{livery.pool_id, AsciiLower(livery.aircraft), AsciiLower(livery.name)}].insert(
      livery.id);
}

// With `Hog` as id 3 and `HOG` as id 8, a search for `HOG` gives 3, or 8 when `exact` is set. The
// result points into liveries_, so use it only while mu_ is held.
const Livery* Store::FindLiveryLocked(std::int64_t pool_id, std::string_view aircraft,
                                      std::string_view name, bool exact) const {
  auto found = livery_names_.find({pool_id, AsciiLower(aircraft), AsciiLower(name)});
  if (found == livery_names_.end()) return nullptr;
  for (std::int64_t id : found->second) {  // the oldest first
    auto l = liveries_.find(id);
    if (l == liveries_.end()) continue;
    if (!exact || (l->second.aircraft == aircraft && l->second.name == name)) return &l->second;
  }
  return nullptr;
}

// The first failing check decides the answer: pool, membership, role, owner, then content. A null
// livery is a success and means that the name is still free. CheckPublish and CommitVersion share
// this, so the early answer and the final one follow the same rules.
std::expected<const Livery*, ApiError> Store::CheckPublishLocked(
    const PublishRequest& request, std::string_view manifest_hash) const {
  if (!pools_.contains(request.pool_id)) return std::unexpected(ApiError{404, "pool not found"});
  const Member* member = MemberLocked(request.pool_id, request.account_id);
  if (member == nullptr) return std::unexpected(ApiError{403, "you are not a member of this pool"});
  if (request.require_share_role && member->role == "viewer") {
    return std::unexpected(ApiError{403, "viewers cannot share liveries in this pool"});
  }
  const Livery* livery =
      FindLiveryLocked(request.pool_id, request.aircraft, request.name, request.exact_name);
  if (livery == nullptr) return livery;
  if (livery->owner_id != request.account_id) {
    return std::unexpected(ApiError{409, "another member already shares " + livery->aircraft +
                                             "/" + livery->name + " in this pool"});
  }
  // Only the current version is compared. If version 1 held A and version 2 holds B, publishing A
  // again is accepted as version 3. The livery's status plays no part.
  if (auto v = versions_.find(livery->current_version_id);
      v != versions_.end() && v->second.manifest_hash == manifest_hash) {
    return std::unexpected(ApiError{
        409, "identical content: " + livery->aircraft + "/" + livery->name + " version " +
                 std::to_string(v->second.version_no) + " already holds exactly these files"});
  }
  return livery;
}

// The answer can be outdated as soon as the lock is released, so CommitVersion checks again. Id 0
// means that no livery has this name yet.
std::expected<PublishTarget, ApiError> Store::CheckPublish(const PublishRequest& request,
                                                           std::string_view manifest_hash) const {
  std::lock_guard lock(mu_);
  auto livery = CheckPublishLocked(request, manifest_hash);
  if (!livery) return std::unexpected(livery.error());
  return PublishTarget{*livery ? (*livery)->id : 0};
}

std::int64_t Store::ReserveLiveryId() {
  std::lock_guard lock(mu_);
  MarkChangedLocked();  // an id handed out must never come back after a restart
  return next_id_++;
}

std::expected<CommitResult, ApiError> Store::CommitVersion(const PublishRequest& request) {
  std::vector<VersionFile> files = request.files;
  // Sorting a copy keeps the stored list independent of the request's order. This, the hash and
  // the total are done before locking, to hold mu_ for less time.
  std::sort(files.begin(), files.end(),
            [](const VersionFile& a, const VersionFile& b) { return a.path < b.path; });
  std::string manifest_hash = ManifestHash(files);
  std::int64_t total = 0;
  for (const auto& f : files) total += f.size;

  CommitResult result;
  {
    std::lock_guard lock(mu_);
    // Repeats the check under the lock that also records the version. Two sessions with the same
    // content can both pass CheckPublish, and the later commit is refused here.
    auto found = CheckPublishLocked(request, manifest_hash);
    if (!found) return std::unexpected(found.error());
    Livery livery;
    if (*found != nullptr) {
      livery = **found;
    } else {
      livery.id = request.reserved_livery_id;
      // An id of 0 means none was reserved. A reserved id that a livery already uses is passed
      // over, since storing under it would overwrite that livery.
      if (livery.id == 0 || liveries_.contains(livery.id)) livery.id = next_id_++;
      livery.pool_id = request.pool_id;
      livery.aircraft = request.aircraft;
      livery.name = request.name;
      livery.owner_id = request.account_id;
      livery.status = "active";
    }
    // Every commit makes its version current, so the current one is the livery's latest.
    std::int64_t version_no = 1;
    if (auto v = versions_.find(livery.current_version_id); v != versions_.end()) {
      version_no = v->second.version_no + 1;
    }
    Version version;
    version.id = next_id_++;
    version.livery_id = livery.id;
    version.version_no = version_no;
    version.files = std::move(files);
    version.manifest_hash = manifest_hash;
    version.total_bytes = total;
    version.publisher_id = request.account_id;
    version.created_at = Now();
    for (const auto& f : version.files) blob_pools_[f.hash].insert(livery.pool_id);
    livery.current_version_id = version.id;
    // Must be filled before the moves below, which give away the file list that is counted here.
    result = CommitResult{livery.id,    version.id, version_no, manifest_hash, total,
                          static_cast<std::int64_t>(version.files.size())};
    versions_[version.id] = std::move(version);
    IndexLiveryLocked(livery);
    liveries_[livery.id] = std::move(livery);
    MarkChangedLocked();
  }
  return result;
}

}  // namespace crv::devservice
