/*
 * Wraps another file system, target(), and makes its calls fail on demand. Each operation first
 * goes through check, which records and counts it, then decides whether the simulated process dies
 * or a rule refuses it; if neither, the call is forwarded. Files opened here are wrapped too, so
 * their reads, writes and closes take the same path. A Life object stands for one run of the
 * simulated process and is shared with the files opened in it, which therefore stay dead after a
 * new life begins. The mutex guards the rules, marks, log and counters, and is not held while the
 * target works.
 */
#include "testing/fault_fs.h"

#include "base/path.h"

namespace crv::testing {

// The files opened through the fault file system: each call on them is a call of the file
// system, counted and open to rules and to the death.
class FaultFileSystem::Reading final : public platform::ReadableFile {
 public:
  // Remembers the life current at opening, by which check later tells a file of an ended process.
  // The reference means that the file system must outlive the file.
  Reading(FaultFileSystem& fs, std::string path, std::unique_ptr<platform::ReadableFile> file)
      : fs_(fs), path_(std::move(path)), life_(fs.life()), file_(std::move(file)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (auto r = fs_.check(FsOp::kFileRead, path_, life_.get()); !r) return Fail(r.error());
    return file_->Read(buf, n);
  }

 private:
  FaultFileSystem& fs_;
  const std::string path_;
  const std::shared_ptr<Life> life_;
  std::unique_ptr<platform::ReadableFile> file_;
};

class FaultFileSystem::Writing final : public platform::WritableFile {
 public:
  Writing(FaultFileSystem& fs, std::string path, std::unique_ptr<platform::WritableFile> file)
      : fs_(fs), path_(std::move(path)), life_(fs.life()), file_(std::move(file)) {}
  // The call at which the process dies still writes the first half of the data, as a torn write
  // would: 10 bytes leave 5, and 1 byte leaves none. Its result is dropped because the caller gets
  // the error of the death anyway. A refusal by a rule writes nothing.
  Result<> Write(std::string_view data) override {
    bool dying = false;
    if (auto r = fs_.check(FsOp::kFileWrite, path_, life_.get(), &dying); !r) {
      if (dying) static_cast<void>(file_->Write(data.substr(0, data.size() / 2)));
      return r;
    }
    return file_->Write(data);
  }
  // When refused, the wrapped file is not closed here; it stays open until this object is
  // destroyed.
  Result<> Close() override {
    if (auto r = fs_.check(FsOp::kFileClose, path_, life_.get()); !r) return r;
    return file_->Close();
  }

 private:
  FaultFileSystem& fs_;
  const std::string path_;
  const std::shared_ptr<Life> life_;
  std::unique_ptr<platform::WritableFile> file_;
};

class FaultFileSystem::Appending final : public platform::AppendFile {
 public:
  Appending(FaultFileSystem& fs, std::string path, std::unique_ptr<platform::AppendFile> file)
      : fs_(fs), path_(std::move(path)), life_(fs.life()), file_(std::move(file)) {}
  // Counted as kFileWrite, like Write above, so one rule on that operation reaches both kinds of
  // file.
  Result<> Append(std::string_view data) override {
    bool dying = false;
    if (auto r = fs_.check(FsOp::kFileWrite, path_, life_.get(), &dying); !r) {
      if (dying) static_cast<void>(file_->Append(data.substr(0, data.size() / 2)));
      return r;
    }
    return file_->Append(data);
  }
  Result<> Close() override {
    if (auto r = fs_.check(FsOp::kFileClose, path_, life_.get()); !r) return r;
    return file_->Close();
  }

 private:
  FaultFileSystem& fs_;
  const std::string path_;
  const std::shared_ptr<Life> life_;
  std::unique_ptr<platform::AppendFile> file_;
};

// Nothing changes on disk; the path is only reported as a link by Lstat and ReadDir. It is cleaned
// here and in isLink, so different spellings of one path meet.
void FaultFileSystem::MarkLink(const std::string& path) {
  std::lock_guard lock(mu_);
  links_.insert(base::path::Clean(path));
}

// Rules are tried in the order they were added. A positive `times` is the number of calls to
// refuse, a negative one never runs out, and 0 makes a rule without effect.
void FaultFileSystem::FailOn(FsOp op, std::function<bool(const std::string&)> match,
                             std::string why, int times) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{op, std::move(match), std::move(why), times});
}

// Matches the last part of the path, exactly and in any folder.
std::function<bool(const std::string&)> FaultFileSystem::Named(std::string name) {
  return [name = std::move(name)](const std::string& path) { return base::path::Base(path) == name; };
}

// Replaces the life rather than reviving it, so that files opened before a death cannot write
// again afterwards.
void FaultFileSystem::Clear() {
  std::lock_guard lock(mu_);
  links_.clear();
  rules_.clear();
  seen_.clear();
  life_ = std::make_shared<Life>();
  calls_ = 0;
  die_at_ = 0;
}

// Counting starts afresh, so 1 means the very next call. With 0 no call dies, and CallsCounted
// then tells how many calls a full run makes. Rules, marks and the log of seen calls stay.
void FaultFileSystem::DieAtCall(std::int64_t n) {
  std::lock_guard lock(mu_);
  life_ = std::make_shared<Life>();
  calls_ = 0;
  die_at_ = n;
}

std::int64_t FaultFileSystem::CallsCounted() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FaultFileSystem::Dead() const {
  std::lock_guard lock(mu_);
  return life_->dead;
}

// Includes calls that were refused, since check logs before it decides. Renames appear under their
// source path.
std::vector<std::string> FaultFileSystem::Seen(FsOp op) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [o, p] : seen_) {
    if (o == op) out.push_back(p);
  }
  return out;
}

// Passes the call or gives the error to return in its place. `opened_in` is the life of the file
// for calls on an open file, and null for the others. `dying` is set only on the very call that
// ends the life, so the caller can leave half-done work behind.
Result<> FaultFileSystem::check(FsOp op, const std::string& path, const Life* opened_in,
                                bool* dying) {
  std::lock_guard lock(mu_);
  seen_.emplace_back(op, path);
  ++calls_;
  // With die_at_ 3, calls 1 and 2 pass this test and call 3 ends the life. Call 4 finds it already
  // dead: it fails as well, but without setting `dying`.
  const bool dies_now = !life_->dead && die_at_ > 0 && calls_ >= die_at_;
  if (dies_now) {
    life_->dead = true;
    if (dying != nullptr) *dying = true;
  }
  // The second test catches a file left from an earlier life that died, even though the current
  // one is alive.
  if (life_->dead || (opened_in != nullptr && opened_in->dead)) {
    return Fail(Error(kSystem, path + ": the process has ended"));
  }
  for (Rule& r : rules_) {
    // The predicate runs with the mutex held, so it should not call back into this object. It is
    // not asked for other operations or for spent rules.
    if (r.op != op || r.times == 0 || !r.match(path)) continue;
    // Only the rule that refuses the call is used up; a later one that would match too keeps its
    // count.
    if (r.times > 0) --r.times;
    // A file that may not be replaced is one held by another program.
    if (op == FsOp::kCheckReplaceable) return Fail(Error(kSystem, path + ": " + r.why).Mark(kInUse));
    return Fail(Error(kSystem, path + ": " + r.why));
  }
  return {};
}

bool FaultFileSystem::isLink(const std::string& path) const {
  std::lock_guard lock(mu_);
  return links_.count(base::path::Clean(path)) > 0;
}

std::shared_ptr<FaultFileSystem::Life> FaultFileSystem::life() const {
  std::lock_guard lock(mu_);
  return life_;
}

// Counted as a single kOpenRead, the same operation as OpenRead, with no kFileRead for the
// content.
Result<std::string> FaultFileSystem::ReadFile(const std::string& path) {
  if (auto r = check(FsOp::kOpenRead, path); !r) return Fail(r.error());
  return target().ReadFile(path);
}

// Dying here leaves the first half of the data written, as with an open file.
Result<> FaultFileSystem::WriteFile(const std::string& path, std::string_view data, int mode) {
  bool dying = false;
  if (auto r = check(FsOp::kWrite, path, nullptr, &dying); !r) {
    if (dying) static_cast<void>(target().WriteFile(path, data.substr(0, data.size() / 2), mode));
    return r;
  }
  return target().WriteFile(path, data, mode);
}

Result<> FaultFileSystem::Sync(const std::string& path) {
  if (auto r = check(FsOp::kSync, path); !r) return r;
  return target().Sync(path);
}

// Rules and the log see the source path alone, so a rule on the destination's name does not match.
Result<> FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  if (auto r = check(FsOp::kRename, from); !r) return r;
  return target().Rename(from, to);
}

Result<> FaultFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (auto r = check(FsOp::kRenameNoReplace, from); !r) return r;
  return target().RenameNoReplace(from, to);
}

Result<> FaultFileSystem::RemoveFile(const std::string& path) {
  if (auto r = check(FsOp::kRemoveFile, path); !r) return r;
  return target().RemoveFile(path);
}

Result<> FaultFileSystem::MakeDir(const std::string& path, int mode) {
  if (auto r = check(FsOp::kMakeDir, path); !r) return r;
  return target().MakeDir(path, mode);
}

// Dying here makes the parents but not the last folder: "a/b/c" leaves "a/b". A path that is its
// own parent, such as a root, has nothing to make halfway.
Result<> FaultFileSystem::MakeDirs(const std::string& path, int mode) {
  bool dying = false;
  if (auto r = check(FsOp::kMakeDir, path, nullptr, &dying); !r) {
    const std::string parent = base::path::Dir(path);
    if (dying && parent != path) static_cast<void>(target().MakeDirs(parent, mode));
    return r;
  }
  return target().MakeDirs(path, mode);
}

Result<> FaultFileSystem::RemoveDir(const std::string& path) {
  if (auto r = check(FsOp::kRemoveDir, path); !r) return r;
  return target().RemoveDir(path);
}

Result<> FaultFileSystem::CheckReplaceable(const std::string& path) {
  if (auto r = check(FsOp::kCheckReplaceable, path); !r) return r;
  return target().CheckReplaceable(path);
}

// Marked links are not applied here, so Stat reports what the target finds; Lstat is the call that
// shows the mark.
Result<platform::FileInfo> FaultFileSystem::Stat(const std::string& path) {
  if (auto r = check(FsOp::kStat, path); !r) return Fail(r.error());
  return target().Stat(path);
}

Result<platform::FileInfo> FaultFileSystem::Lstat(const std::string& path) {
  if (auto r = check(FsOp::kLstat, path); !r) return Fail(r.error());
  auto info = target().Lstat(path);
  if (info && isLink(path)) {
    info->kind = platform::FileKind::kLink;
    info->reparse_attribute = true;
  }
  return info;
}

// Marks are looked up by the joined path and set the same two fields as in Lstat, so a listing and
// a single query agree about an entry.
Result<std::vector<platform::DirEntry>> FaultFileSystem::ReadDir(const std::string& path) {
  if (auto r = check(FsOp::kReadDir, path); !r) return Fail(r.error());
  auto entries = target().ReadDir(path);
  if (!entries) return entries;
  for (platform::DirEntry& e : *entries) {
    if (isLink(base::path::Join(path, e.name))) {
      e.info.kind = platform::FileKind::kLink;
      e.info.reparse_attribute = true;
    }
  }
  return entries;
}

// The opening is one counted call, and each later call on the returned file is counted on its own.
// An error of the target itself is passed on unchanged.
Result<std::unique_ptr<platform::AppendFile>> FaultFileSystem::OpenAppend(const std::string& path,
                                                                          int mode) {
  if (auto r = check(FsOp::kOpenAppend, path); !r) return Fail(r.error());
  auto file = target().OpenAppend(path, mode);
  if (!file) return file;
  return std::unique_ptr<platform::AppendFile>(
      std::make_unique<Appending>(*this, path, std::move(*file)));
}

Result<std::unique_ptr<platform::ReadableFile>> FaultFileSystem::OpenRead(const std::string& path) {
  if (auto r = check(FsOp::kOpenRead, path); !r) return Fail(r.error());
  auto file = target().OpenRead(path);
  if (!file) return file;
  return std::unique_ptr<platform::ReadableFile>(
      std::make_unique<Reading>(*this, path, std::move(*file)));
}

// A refusal by check comes before the target is asked, so no file is created, even when the
// process dies at this call.
Result<std::unique_ptr<platform::WritableFile>> FaultFileSystem::CreateExclusive(
    const std::string& path, int mode) {
  if (auto r = check(FsOp::kCreate, path); !r) return Fail(r.error());
  auto file = target().CreateExclusive(path, mode);
  if (!file) return file;
  return std::unique_ptr<platform::WritableFile>(
      std::make_unique<Writing>(*this, path, std::move(*file)));
}

}  // namespace crv::testing
