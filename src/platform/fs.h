#pragma once

// The file operations the agent needs, behind one small interface so that tests can wrap the
// real file system and inject failures the platform cannot produce on demand (a full disk, a
// file held open by the game). The real implementation is a platform twin: fs_posix.cpp uses
// POSIX calls, fs_win.cpp the wide-character Win32 calls.
//
// Paths are UTF-8 in this build's native form (base/path.h). Failures carry the operation and
// the path in front ("open C:\x\config.json: Access is denied."); a missing file or folder is
// recognisable as kNotFound.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace crv::platform {

enum class FileKind { kRegular, kDirectory, kLink, kOther };

struct FileInfo {
  FileKind kind = FileKind::kOther;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970-01-01 UTC
};

// A file opened for appending. Writes go straight to the operating system (no buffering in the
// process), so nothing is lost when the process ends abruptly. Closed on destruction.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual Result<> Append(std::string_view data) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole content of a file.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Creates or truncates `path` and writes `data` to it, flushed to the operating system.
  // `mode` is the permission of a new file where permissions apply (ignored on Windows).
  virtual Result<> WriteFile(const std::string& path, std::string_view data, int mode) = 0;
  // Renames `from` to `to`, replacing an existing file `to`.
  virtual Result<> Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file (not a folder).
  virtual Result<> RemoveFile(const std::string& path) = 0;
  // Creates `path` and every missing parent folder; an existing folder is fine. `mode` as for
  // WriteFile.
  virtual Result<> MakeDirs(const std::string& path, int mode) = 0;
  // Information about `path`, following links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Opens `path` for appending, creating it when missing.
  virtual Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path, int mode) = 0;
};

// The real file system of this platform; lives as long as the process.
FileSystem& RealFileSystem();

// Forwards every call to another file system; tests derive from it and override only the
// calls they make fail.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& target) : target_(target) {}
  Result<std::string> ReadFile(const std::string& path) override { return target_.ReadFile(path); }
  Result<> WriteFile(const std::string& path, std::string_view data, int mode) override {
    return target_.WriteFile(path, data, mode);
  }
  Result<> Rename(const std::string& from, const std::string& to) override {
    return target_.Rename(from, to);
  }
  Result<> RemoveFile(const std::string& path) override { return target_.RemoveFile(path); }
  Result<> MakeDirs(const std::string& path, int mode) override {
    return target_.MakeDirs(path, mode);
  }
  Result<FileInfo> Stat(const std::string& path) override { return target_.Stat(path); }
  Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path, int mode) override {
    return target_.OpenAppend(path, mode);
  }

 protected:
  FileSystem& target() { return target_; }

 private:
  FileSystem& target_;
};

// Rewrites a file the agent owns atomically: the whole content goes to `path` + ".tmp", which
// then replaces `path` by a rename. On failure the previous file is intact; a temporary file
// that could not be renamed is left in place (it is rewritten by the next attempt).
Result<> WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view data, int mode);

}  // namespace crv::platform
