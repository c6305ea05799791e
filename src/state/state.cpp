/*
 * Turns the sync state into JSON text and back, and edits its records in memory. Loading parses
 * the text and decodes it record by record; the first error gives up the whole attempt, after
 * which the file is moved aside and a fresh State takes over. Saving walks the managed map next to
 * a cache of earlier output, so an unchanged record's text is copied instead of written again, and
 * passes the result to an atomic file write. The editing methods rely on the lock their caller
 * holds, while decode takes it itself. Two flags remember whether a list has held records, which
 * decides between null and [] in the file.
 */
#include "state/state.h"


#include "base/json.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/unicode.h"

namespace crv::state {
namespace {

// Octal mode: the owner may read and write, group and others get nothing.
constexpr int kFileMode = 0600;
constexpr char kFileName[] = "state.json";

using base::Json;
using base::JsonObjectReader;

// The decoders call this before they put a JsonObjectReader on a value. `what` starts the message,
// as in "share: expected an object, got ...".
Result<> CheckObject(const Json& j, std::string_view what) {
  if (j.is_object()) return {};
  return Fail(std::string(what) + ": expected an object, got " +
              std::string(base::JsonTypeName(j)));
}

// The order of the keys is part of the exact file form. Zero ids and empty strings are written
// too, unlike the optional fields of a share.
void WriteManaged(base::JsonWriter& out, const Managed& m) {
  out.BeginObject();
  out.Key("pool_id").Int(m.PoolID).Key("livery_id").Int(m.LiveryID);
  out.Key("version_id").Int(m.VersionID).Key("manifest_hash").String(m.ManifestHash);
  out.Key("aircraft").String(m.Aircraft).Key("name").String(m.Name);
  out.Key("root_path").String(m.RootPath).Key("files");
  // Null stands for "no cache" and an empty object for a cache without files, so the two stay
  // distinct after a reload.
  if (m.Files) {
    manifest::WriteCache(out, *m.Files);
  } else {
    out.Null();
  }
  out.EndObject();
}

void WriteShare(base::JsonWriter& out, const Share& s) {
  out.BeginObject();
  out.Key("pool_id").Int(s.PoolID).Key("aircraft").String(s.Aircraft).Key("name").String(s.Name);
  out.Key("path").String(s.Path).Key("last_manifest_hash").String(s.LastHash);
  // From here on a field at its default is left out. DecodeShare leaves a member untouched when
  // its key is missing, so the record still reads back equal.
  if (s.LiveryID != 0) out.Key("livery_id").Int(s.LiveryID);
  if (!s.FileCache.empty()) manifest::WriteCache(out.Key("file_cache"), s.FileCache);
  if (!s.SessionID.empty()) out.Key("session_id").String(s.SessionID);
  if (!s.LastError.empty()) out.Key("last_error").String(s.LastError);
  if (!s.SessionHash.empty()) out.Key("session_manifest_hash").String(s.SessionHash);
  out.EndObject();
}

// A null record reads as an empty one.
Result<Managed> DecodeManaged(const Json& j) {
  Managed m;
  if (j.is_null()) return m;
  if (auto r = CheckObject(j, "managed entry"); !r) return Fail(r.error());
  const JsonObjectReader in(j, "managed entry");
  // The braces run every read, left to right, before the loop looks at a result. With several bad
  // fields the first in this list is reported, and the partly filled record is dropped.
  for (auto r : {in.Int("pool_id", m.PoolID), in.Int("livery_id", m.LiveryID),
                 in.Int("version_id", m.VersionID), in.String("manifest_hash", m.ManifestHash),
                 in.String("aircraft", m.Aircraft), in.String("name", m.Name),
                 in.String("root_path", m.RootPath)}) {
    if (!r) return Fail(r.error());
  }
  if (const Json* files = in.Find("files")) {
    auto cache = manifest::UnmarshalCache(*files);
    if (!cache) return Fail(cache.error());
    m.Files = std::move(*cache);
  }
  return m;
}

Result<Share> DecodeShare(const Json& j) {
  Share s;
  if (j.is_null()) return s;
  if (auto r = CheckObject(j, "share"); !r) return Fail(r.error());
  const JsonObjectReader in(j, "share");
  for (auto r : {in.Int("pool_id", s.PoolID), in.String("aircraft", s.Aircraft),
                 in.String("name", s.Name), in.String("path", s.Path),
                 in.String("last_manifest_hash", s.LastHash), in.Int("livery_id", s.LiveryID),
                 in.String("session_id", s.SessionID), in.String("last_error", s.LastError),
                 in.String("session_manifest_hash", s.SessionHash)}) {
    if (!r) return Fail(r.error());
  }
  if (const Json* cache_json = in.Find("file_cache")) {
    auto cache = manifest::UnmarshalCache(*cache_json);
    if (!cache) return Fail(cache.error());
    s.FileCache = std::move(*cache);
  }
  return s;
}

// A list such as [null] therefore loads as one default record rather than failing.
Result<Conflict> DecodeConflict(const Json& j) {
  Conflict c;
  if (j.is_null()) return c;
  if (auto r = CheckObject(j, "conflict"); !r) return Fail(r.error());
  const JsonObjectReader in(j, "conflict");
  for (auto r : {in.Int("pool_id", c.PoolID), in.Int("livery_id", c.LiveryID),
                 in.String("aircraft", c.Aircraft), in.String("name", c.Name),
                 in.String("reason", c.Reason), in.Int("winner_pool_id", c.Winner)}) {
    if (!r) return Fail(r.error());
  }
  return c;
}

// Reads a list member: absent or null leaves `out` empty and `listed` false.
template <class T, class Decode>
Result<> DecodeList(const JsonObjectReader& in, std::string_view key, Decode decode,
                    std::vector<T>& out, bool& listed) {
  const Json* list = in.Find(key);
  if (list == nullptr) return {};
  if (!list->is_array()) {
    return Fail(std::string(key) + ": expected a list, got " +
                std::string(base::JsonTypeName(*list)));
  }
  for (const Json& item : *list) {
    auto record = decode(item);
    // Wrapping with the list's key lets the message tell which list held the bad record. Items
    // decoded earlier stay in `out`, so a caller has to discard it on failure.
    if (!record) return Fail(record.error().Wrap(key));
    out.push_back(std::move(*record));
  }
  // An empty array counts as well: a file with [] is saved with [] again, not null.
  listed = true;
  return {};
}

// Moves the damaged file `path` to `aside`, or, when something already has that name, to the
// first free of aside.1, aside.2, ... Earlier copies are never replaced: each may be all that is
// left of a user's records. Any other failure leaves the file where it is. Gives the name it
// was moved to; empty when it stayed.
std::string SetAside(platform::FileSystem& fs, const std::string& path, const std::string& aside) {
  constexpr int kMaxCopies = 10'000;
  for (int n = 0; n <= kMaxCopies; ++n) {
    const std::string candidate = n == 0 ? aside : aside + "." + std::to_string(n);
    // The rename itself finds out whether the name is free, with no separate check beforehand. If
    // `aside` and aside.1 are taken, n = 0 and n = 1 fail with kExists and n = 2 gives aside.2.
    auto moved = fs.RenameNoReplace(path, candidate);
    if (moved) return candidate;
    if (!moved.error().Is(kExists)) return "";
  }
  return "";
}

// The one rule for when two shares are the same, used for finding and for removing. "F-16C" equals
// "f-16c", but "Épée" does not equal "épée".
bool SameShare(const Share& s, std::int64_t pool_id, std::string_view aircraft,
               std::string_view name) {
  return s.PoolID == pool_id && base::EqualFoldAscii(s.Aircraft, aircraft) &&
         base::EqualFoldAscii(s.Name, name);
}

}  // namespace

base::Json ConflictJson(const Conflict& c) {
  Json j = Json::object();
  j["pool_id"] = c.PoolID;
  j["livery_id"] = c.LiveryID;
  j["aircraft"] = c.Aircraft;
  j["name"] = c.Name;
  j["reason"] = c.Reason;
  // A missing key reads back as 0, so leaving it out loses nothing.
  if (c.Winner != 0) j["winner_pool_id"] = c.Winner;
  return j;
}


// On a POSIX build "/games//DCS/", "F-16C_50" and "My Skin" give "/games/DCS|f-16c_50|my skin".
std::string Key(std::string_view root_path, std::string_view aircraft, std::string_view name) {
  return base::path::Clean(root_path) + "|" + base::LowerAscii(aircraft) + "|" +
         base::LowerAscii(name);
}

Result<std::unique_ptr<State>> State::Load(const std::string& dir, platform::FileSystem& fs) {
  const std::string path = base::path::Join(dir, kFileName);
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<State> st(new State(fs, path));
  auto bytes = fs.ReadFile(path);
  if (!bytes) {
    // Only a missing file means "no state yet". Starting empty after another read error would let
    // the next Save replace records that are still on the disk.
    if (IsNotFound(bytes.error())) return st;
    return Fail(bytes.error());
  }
  if (auto r = st->decode(*bytes); !r) {
    // A damaged file is kept aside for a person to look at; the engine rebuilds what it can
    // from the marker files.
    std::string aside = SetAside(fs, path, path + ".corrupt");
    // decode may have stored some records before it failed; a new State drops them along with the
    // list flags.
    st.reset(new State(fs, path));
    // Non-empty either way, so damaged() reports the event even when the rename failed.
    st->damaged_ = aside.empty() ? path : std::move(aside);
  }
  return st;
}


// Expects a fresh state: lists are appended to, and nothing is rolled back on an error. The text
// "null" counts as an empty state.
Result<> State::decode(std::string_view text) {
  auto json = base::ParseJson(text);
  if (!json) return Fail(json.error());
  if (json->is_null()) return {};
  if (auto r = CheckObject(*json, kFileName); !r) return r;
  const JsonObjectReader in(*json, kFileName);
  // Callers must not hold the lock already, since std::mutex cannot be locked twice by one thread.
  std::lock_guard lock(*this);
  if (const Json* managed = in.Find("managed")) {
    if (auto r = CheckObject(*managed, "managed"); !r) return r;
    for (const auto& [key, value] : managed->items()) {
      auto m = DecodeManaged(value);
      if (!m) return Fail(m.error().Wrap("managed: " + key));
      Managed[key] = std::move(*m);
    }
  }
  if (auto r = DecodeList(in, "shares", DecodeShare, Shares, shares_listed_); !r) return r;
  if (auto r = DecodeList(in, "conflicts", DecodeConflict, Conflicts, conflicts_listed_); !r) {
    return r;
  }
  for (auto r : {in.String("last_sync", LastSync), in.String("last_etag", LastETag)}) {
    if (!r) return r;
  }
  return {};
}

std::string State::encodeLocked() const {
  base::JsonWriter out(1, base::JsonEscape::kHtmlSafe);
  out.BeginObject().Key("managed").BeginObject();
  // The records and written_ are both in key order: one walk through both.
  auto w = written_.begin();
  for (const auto& [key, m] : Managed) {
    while (w != written_.end() && w->first < key) w = written_.erase(w);
    out.Key(key);
    // The whole record is compared, file cache included, so a change made in place is noticed
    // without anyone marking it.
    if (w != written_.end() && w->first == key && w->second.record == m) {
      out.Written(w->second.text);
    } else {
      // Taken after the key is out, so the cached text covers just the record's value.
      const std::size_t from = out.text().size();
      WriteManaged(out, m);
      Written now{m, out.text().substr(from)};
      if (w != written_.end() && w->first == key) {
        w->second = std::move(now);
      } else {
        // `w` is at the first entry after `key`, or at the end, which is the right hint. The
        // returned iterator points at the new entry, as `w` does in the other branches, so the
        // step below fits them all.
        w = written_.emplace_hint(w, key, std::move(now));
      }
    }
    ++w;
  }
  // What is left sorts after the last record and so has none. With no records at all this clears
  // the cache.
  written_.erase(w, written_.end());
  out.EndObject().Key("shares");
  if (Shares.empty() && !shares_listed_) {
    out.Null();
  } else {
    out.BeginArray();
    for (const Share& s : Shares) WriteShare(out, s);
    out.EndArray();
  }
  out.Key("conflicts");
  if (Conflicts.empty() && !conflicts_listed_) {
    out.Null();
  } else {
    out.BeginArray();
    for (const Conflict& c : Conflicts) out.Value(ConflictJson(c));
    out.EndArray();
  }
  out.Key("last_sync").String(LastSync).Key("last_etag").String(LastETag).EndObject();
  return out.Take();
}

// The flags are set before encoding so that a list emptied later is still written as []. A failed
// write needs no reset of the text cache: its entries are checked against the records, not against
// the file.
Result<> State::Save() {
  if (!Shares.empty()) shares_listed_ = true;
  if (!Conflicts.empty()) conflicts_listed_ = true;
  return platform::WriteFileAtomic(fs_, path_, encodeLocked(), kFileMode);
}

Share* State::FindShare(std::int64_t pool_id, std::string_view aircraft, std::string_view name) {
  for (Share& s : Shares) {
    if (SameShare(s, pool_id, aircraft, name)) return &s;
  }
  return nullptr;
}

void State::PutShare(std::int64_t pool_id, std::string_view aircraft, std::string_view name,
                     std::string_view path) {
  // Only the path changes. The share keeps its hash, session, file cache and the spelling of its
  // names.
  if (Share* existing = FindShare(pool_id, aircraft, name)) {
    existing->Path = path;
    return;
  }
  Share s;
  s.PoolID = pool_id;
  s.Aircraft = aircraft;
  s.Name = name;
  s.Path = path;
  Shares.push_back(std::move(s));
}

void State::StoreManaged(const std::string& key, state::Managed m) {
  // Read before the move, so that dropping the conflicts does not depend on a moved-from record.
  const std::int64_t pool_id = m.PoolID, livery_id = m.LiveryID;
  Managed[key] = std::move(m);
  DropConflicts(pool_id, livery_id);
}

std::vector<state::Managed> State::ForgetLivery(std::int64_t pool_id, std::int64_t livery_id) {
  std::vector<state::Managed> removed;
  // The search goes on after a match because one pool livery may be stored under several keys, one
  // for each DCS folder.
  for (auto it = Managed.begin(); it != Managed.end();) {
    if (it->second.PoolID == pool_id && it->second.LiveryID == livery_id) {
      removed.push_back(std::move(it->second));
      it = Managed.erase(it);
    } else {
      ++it;
    }
  }
  DropConflicts(pool_id, livery_id);
  return removed;
}

// Pool id and livery id identify a conflict. A repeated failure updates the reason in place, and
// the known record keeps its names and winner.
void State::AddConflict(Conflict c) {
  for (Conflict& known : Conflicts) {
    if (known.PoolID == c.PoolID && known.LiveryID == c.LiveryID) {
      known.Reason = std::move(c.Reason);
      return;
    }
  }
  Conflicts.push_back(std::move(c));
}

void State::DropConflicts(std::int64_t pool_id, std::int64_t livery_id) {
  std::erase_if(Conflicts, [&](const Conflict& c) {
    return c.PoolID == pool_id && c.LiveryID == livery_id;
  });
}

// An empty `live` removes every conflict.
void State::KeepConflicts(const std::set<std::pair<std::int64_t, std::int64_t>>& live) {
  std::erase_if(Conflicts, [&](const Conflict& c) { return !live.contains({c.PoolID, c.LiveryID}); });
}

void State::RemoveShare(std::int64_t pool_id, std::string_view aircraft, std::string_view name) {
  // Set while the list still shows that it held something. A share added and removed between two
  // saves would otherwise be written as null.
  if (!Shares.empty()) shares_listed_ = true;
  std::erase_if(Shares, [&](const Share& s) { return SameShare(s, pool_id, aircraft, name); });
}

}  // namespace crv::state
