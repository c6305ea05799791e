#pragma once

// A file system for tests that forwards to the real one but can pretend an entry is a link or
// junction (which Wine cannot make), make chosen calls fail (a file held open by the game, a
// full disk), "die" at a chosen call as a process that is killed there, and that records the
// calls it saw.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace crv::testing {

// The calls that can be made to fail, by name. Every operation of platform::FileSystem has one,
// and so have the calls on the files it opens.
enum class FsOp {
  kRename,
  kRemoveFile,
  kWrite,     // WriteFile
  kCreate,    // CreateExclusive
  kMakeDir,   // MakeDir and MakeDirs
  kOpenRead,  // ReadFile and OpenRead
  kLstat,
  kReadDir,
  kRenameNoReplace,
  kSync,
  kRemoveDir,
  kStat,
  kOpenAppend,
  kFileRead,   // Read of a file opened by OpenRead
  kFileWrite,  // Write of a file made by CreateExclusive, Append of one opened by OpenAppend
  kFileClose,  // Close of either
  kCheckReplaceable,
};

class FaultFileSystem : public platform::ForwardingFileSystem {
 public:
  FaultFileSystem() : ForwardingFileSystem(platform::RealFileSystem()) {}
  // Forwards to `target` instead, which must outlive this file system.
  explicit FaultFileSystem(platform::FileSystem& target) : ForwardingFileSystem(target) {}

  // Lstat and listings report `path` (compared after lexical cleaning) as a link.
  void MarkLink(const std::string& path);
  // Calls of `op` whose (first) path satisfies `match` fail with a system failure naming the
  // path and `why`, `times` times (-1: always); a failed CheckReplaceable is marked kInUse.
  void FailOn(FsOp op, std::function<bool(const std::string&)> match, std::string why,
              int times = -1);
  // Shorthand: paths whose last element is `name`.
  static std::function<bool(const std::string&)> Named(std::string name);
  // Forgets links, rules, the calls seen and the count, and ends a death: a new process.
  void Clear();

  // The crash of a process, made deterministic. From here on every call is counted, each
  // operation of the file system and each Read, Write, Append and Close of a file it opened;
  // call number `n` (from 1) and every call after it fail with kSystem, as if the process had
  // been killed just before call n, files opened earlier included. `n` = 0 counts and never
  // dies. Being killed just after a call leaves the disk as being killed before the next one
  // does, so only a call that can be cut in half needs a state of its own: a write that dies
  // (WriteFile, Write, Append) stores the first half of its bytes, and a MakeDirs that dies
  // makes the folders above its path, before failing. Rules of FailOn still apply before the
  // death.
  void DieAtCall(std::int64_t n);
  // The calls counted since DieAtCall, Clear or construction, those after a death included.
  std::int64_t CallsCounted() const;
  // Whether the death set by DieAtCall has come.
  bool Dead() const;

  // The paths given to calls of `op`, in order.
  std::vector<std::string> Seen(FsOp op) const;

  Result<std::string> ReadFile(const std::string& path) override;
  Result<> WriteFile(const std::string& path, std::string_view data, int mode) override;
  Result<> Sync(const std::string& path) override;
  Result<> Rename(const std::string& from, const std::string& to) override;
  Result<> RenameNoReplace(const std::string& from, const std::string& to) override;
  Result<> RemoveFile(const std::string& path) override;
  Result<> MakeDir(const std::string& path, int mode) override;
  Result<> MakeDirs(const std::string& path, int mode) override;
  Result<> RemoveDir(const std::string& path) override;
  Result<platform::FileInfo> Stat(const std::string& path) override;
  Result<> CheckReplaceable(const std::string& path) override;
  Result<platform::FileInfo> Lstat(const std::string& path) override;
  Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) override;
  Result<std::unique_ptr<platform::AppendFile>> OpenAppend(const std::string& path,
                                                           int mode) override;
  Result<std::unique_ptr<platform::ReadableFile>> OpenRead(const std::string& path) override;
  Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& path,
                                                                  int mode) override;

 private:
  class Appending;
  class Reading;
  class Writing;

  struct Rule {
    FsOp op;
    std::function<bool(const std::string&)> match;
    std::string why;
    int times;
  };
  // One run of the simulated process; a file opened in it stays dead once the run has died.
  struct Life {
    bool dead = false;
  };
  // The failure for a call, or success; counts and records the call. `opened_in` is the life a
  // file was opened in, for calls on that file. `dying` is set when this very call dies.
  Result<> check(FsOp op, const std::string& path, const Life* opened_in = nullptr,
                 bool* dying = nullptr);
  bool isLink(const std::string& path) const;
  std::shared_ptr<Life> life() const;

  mutable std::mutex mu_;
  std::set<std::string> links_;
  std::vector<Rule> rules_;
  std::vector<std::pair<FsOp, std::string>> seen_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  std::int64_t calls_ = 0;
  std::int64_t die_at_ = 0;  // 0: never
};

}  // namespace crv::testing
