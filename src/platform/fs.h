#pragma once

// The file operations the agent needs, behind one small interface so that tests can wrap the
// real file system and inject failures the platform cannot produce on demand (a full disk, a
// file held open by the game). The real implementation is a platform twin: fs_posix.cpp uses
// POSIX calls, fs_win.cpp the wide-character Win32 calls.
//
// Paths are UTF-8 in this build's native form (base/path.h). Failures carry the operation and
// the path in front ("open C:\x\config.json: Access is denied."); a missing file or folder is
// recognisable as kNotFound, an existing one (exclusive create, MakeDir) as kExists.
//
// Every operation may be called from any thread; the real file system keeps no state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace crv::platform {

// The kind of an entry as the entry itself says, links never followed. kLink is a symbolic
// link, and on Windows also a junction or mount point (every name-surrogate reparse point).
// kOther is a device, pipe, socket and the like.
enum class FileKind { kRegular, kDirectory, kLink, kOther };

// Same-object identity: device and inode on POSIX, volume serial number and file index on
// Windows. Two names with equal ids are the same file system object.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileInfo {
  FileKind kind = FileKind::kOther;
  std::int64_t size = 0;
  // Modification time in nanoseconds since 1970-01-01 UTC. Times outside the range of that
  // count (before 1677-09-21 or after 2262-04-11) are clamped to its ends.
  std::int64_t mtime_ns = 0;
  // Windows: the entry carries FILE_ATTRIBUTE_REPARSE_POINT, whatever its reparse tag (a cloud
  // placeholder as well as a link). Never set on POSIX, where links show as kLink.
  bool reparse_attribute = false;
  // Set by Stat and Lstat; absent in directory listings and where the system does not tell.
  std::optional<FileId> id;
};

// True when the entry is a link in the wide sense that the guards refuse: a symbolic link, a
// junction or mount point, or any entry carrying the reparse-point attribute.
inline bool IsReparsePoint(const FileInfo& info) {
  return info.kind == FileKind::kLink || info.reparse_attribute;
}

// True when both infos carry an identity and it is the same object.
inline bool SameObject(const FileInfo& a, const FileInfo& b) {
  return a.id.has_value() && b.id.has_value() && *a.id == *b.id;
}

// One entry of a directory listing: its name (a single element) and its own information.
struct DirEntry {
  std::string name;
  FileInfo info;
};

// A file opened for appending. Writes go straight to the operating system (no buffering in the
// process), so nothing is lost when the process ends abruptly. Close() reports a failure the
// system only tells at closing; destruction without Close() closes quietly.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual Result<> Append(std::string_view data) = 0;
  virtual Result<> Close() = 0;
};

// A file opened for reading from its start. Closed on destruction.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to `n` bytes into `buf`; 0 means the end of the file.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A new file opened for writing. Close() reports a failure the system only tells at closing
// (a full disk, a network share); destruction without Close() closes quietly.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Result<> Write(std::string_view data) = 0;
  virtual Result<> Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole content of a regular file (links followed). Anything else that can be opened (a
  // folder, a named pipe, a device) fails at once, never waiting for a writer or a device.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Creates or truncates `path` and writes `data` to it, flushed to the operating system (not
  // yet to the disk: see Sync). `mode` is the permission of a new file where permissions apply
  // (ignored on Windows).
  virtual Result<> WriteFile(const std::string& path, std::string_view data, int mode) = 0;
  // Flushes the file `path` (its content and size) from the operating system's cache to the
  // storage device, so that it survives a power cut; on POSIX a folder may be given too, which
  // flushes its entries (names created, renamed or removed in it). On Windows a folder is left
  // alone: NTFS keeps its entries in its own journal, and a folder cannot be flushed without
  // administrator rights.
  virtual Result<> Sync(const std::string& path) = 0;
  // Renames `from` to `to`, replacing an existing file `to`. Works for files, folders and
  // links (a link moves as itself). Fails, without copying, when both are on different
  // volumes.
  virtual Result<> Rename(const std::string& from, const std::string& to) = 0;
  // Renames the file `from` to `to`, which must be free: fails with kExists when anything (a
  // dangling link included) exists under that name, so nothing is ever replaced. Fails,
  // without copying, when both are on different volumes.
  virtual Result<> RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Removes an entry that is not a real folder: a file, or a link of any kind (on Windows also
  // a link or junction to a folder). A read-only file on Windows is removed as well.
  virtual Result<> RemoveFile(const std::string& path) = 0;
  // Creates `path` and every missing parent folder; an existing folder is fine. `mode` as for
  // WriteFile.
  virtual Result<> MakeDirs(const std::string& path, int mode) = 0;
  // Creates exactly one folder; fails with kExists when anything exists under that name and
  // with kNotFound when the parent is missing.
  virtual Result<> MakeDir(const std::string& path, int mode) = 0;
  // Removes one empty folder.
  virtual Result<> RemoveDir(const std::string& path) = 0;
  // Information about `path`, following links to their target.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Information about the entry `path` itself, never following a link.
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // The entries of the folder `path` (a link at `path` itself is followed), without "." and
  // "..", sorted by name in ascending byte order. Each entry's information is its own, links
  // not followed. An entry that vanishes while the folder is listed is left out.
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  // Opens `path` for appending, creating it when missing.
  virtual Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path, int mode) = 0;
  // Opens an existing regular file for reading (following links). Others may read, write,
  // rename and delete it meanwhile. Anything else (a folder, a named pipe, a socket, a device)
  // fails at once, naming the path and what it is, without waiting for a writer or a device.
  virtual Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) = 0;
  // Creates a new file for writing, as an ordinary read-write file; fails with kExists when
  // anything (a dangling link included) exists under that name. `mode` as for WriteFile.
  virtual Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                                int mode) = 0;
  // Whether the existing file `path` could be moved or replaced now, without doing either:
  // fails with kInUse when another program holds it open without sharing (Windows: it cannot
  // be opened for deletion with no sharing, which is how the game holds its files) or when it
  // may not be changed at all (an immutable file). A read-only file is fine: the agent moves
  // those too. Other failures (a missing file) are returned as they are.
  virtual Result<> CheckReplaceable(const std::string& path) = 0;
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
  Result<> Sync(const std::string& path) override { return target_.Sync(path); }
  Result<> Rename(const std::string& from, const std::string& to) override {
    return target_.Rename(from, to);
  }
  Result<> RenameNoReplace(const std::string& from, const std::string& to) override {
    return target_.RenameNoReplace(from, to);
  }
  Result<> RemoveFile(const std::string& path) override { return target_.RemoveFile(path); }
  Result<> MakeDirs(const std::string& path, int mode) override {
    return target_.MakeDirs(path, mode);
  }
  Result<> MakeDir(const std::string& path, int mode) override {
    return target_.MakeDir(path, mode);
  }
  Result<> RemoveDir(const std::string& path) override { return target_.RemoveDir(path); }
  Result<FileInfo> Stat(const std::string& path) override { return target_.Stat(path); }
  Result<FileInfo> Lstat(const std::string& path) override { return target_.Lstat(path); }
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    return target_.ReadDir(path);
  }
  Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path, int mode) override {
    return target_.OpenAppend(path, mode);
  }
  Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) override {
    return target_.OpenRead(path);
  }
  Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                        int mode) override {
    return target_.CreateExclusive(path, mode);
  }
  Result<> CheckReplaceable(const std::string& path) override {
    return target_.CheckReplaceable(path);
  }

 protected:
  FileSystem& target() { return target_; }

 private:
  FileSystem& target_;
};

// Rewrites a file the agent owns atomically and durably: the whole content goes to `path` +
// ".tmp", is flushed to the disk, and then replaces `path` by a rename, after which the folder
// is flushed (POSIX), so that after a power cut `path` holds either the old or the new content,
// never an empty or partial file. When writing, flushing or renaming fails, the ".tmp" file is
// removed and the previous file is untouched. A failure to flush the folder after the rename is
// returned too, although `path` then already holds the new content.
Result<> WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view data, int mode);

// One entry met by Walk.
struct WalkEntry {
  std::string path;  // the full path: the walked root joined with `rel`
  std::string rel;   // relative to the root, in this build's separators; "" for the root
  std::string name;  // the last element of `path`
  FileInfo info;     // the entry's own information, links not followed
  int depth = 0;     // 0 for the root, 1 for its entries, ...
};

enum class WalkAction {
  kContinue,  // go on; descend when the entry is a folder
  kSkipDir,   // do not descend into this folder (same as kContinue for any other entry)
};

// Called for every entry; a failure ends the walk with that failure.
using WalkFunc = std::function<Result<WalkAction>(const WalkEntry& entry)>;
// Called when the root cannot be looked up or a folder cannot be listed. Success goes on
// without that folder's content; a failure ends the walk with it.
using WalkErrorFunc = std::function<Result<>(const std::string& path, const Error& error)>;

// Walks the tree at `root` depth-first, the root first, then each folder's entries in
// ascending byte order of their names. Links are never followed, also not at the root: only
// entries whose own kind is kDirectory are descended into. A folder is listed completely
// before its entries are visited, so `visit` may move or remove the entry it is given.
// Without `on_error`, the first look-up or listing failure ends the walk.
Result<> Walk(FileSystem& fs, const std::string& root, const WalkFunc& visit,
              const WalkErrorFunc& on_error = nullptr);

// Removes `path` with everything below it; links inside are removed as links, never followed.
// A missing `path` is success. Goes on past failures and returns the first one.
Result<> RemoveAll(FileSystem& fs, const std::string& path);

}  // namespace crv::platform
