// The real file system on POSIX systems.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "base/path.h"
#include "platform/errno_error_posix.h"
#include "platform/fs.h"
#include "platform/unique_fd_posix.h"

namespace crv::platform {
namespace {

Result<> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return Fail(ErrnoError("read", path_, errno));
    }
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<> Write(std::string_view data) override {
    if (!fd_.valid()) return Fail(ErrnoError("write", path_, EBADF));
    return WriteAll(fd_.get(), data, path_);
  }
  Result<> Close() override {
    if (!fd_.valid()) return {};
    // A failed close can report a write the disk refused, so it is a failure too.
    if (::close(fd_.release()) != 0) return Fail(ErrnoError("close", path_, errno));
    return {};
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

// A file opened for appending is written and closed as a new file is.
class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(UniqueFd fd, std::string path) : file_(std::move(fd), std::move(path)) {}
  Result<> Append(std::string_view data) override { return file_.Write(data); }
  Result<> Close() override { return file_.Close(); }

 private:
  PosixWritableFile file_;
};

std::int64_t UnixNanos(const struct timespec& ts) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kBillion = 1'000'000'000;
  const auto sec = static_cast<std::int64_t>(ts.tv_sec);
  if (sec > kMax / kBillion - 1) return kMax;
  if (sec < kMin / kBillion + 1) return kMin;
  return sec * kBillion + ts.tv_nsec;
}

FileInfo InfoFromStat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::kLink;
  } else {
    info.kind = FileKind::kOther;
  }
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mtime_ns = UnixNanos(st.st_mtim);
  info.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return info;
}

// What an entry that is not a regular file is, for failure texts.
const char* NotAFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

Error NotAFileError(const std::string& path, mode_t mode) {
  return Error(kSystem, "open " + path + ": not a regular file but " + NotAFile(mode),
               S_ISDIR(mode) ? EISDIR : EINVAL);
}

// Opens a regular file for reading without ever waiting. A plain open of a named pipe waits
// for a writer, for ever and beyond the reach of a stop token, and one of a device can do the
// same; with O_NONBLOCK it returns at once, and what was opened is checked before anything is
// read from it (the checked descriptor is the file read, so nothing can be swapped in between).
Result<UniqueFd> OpenRegular(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    // A socket cannot be opened at all; say what it is rather than "No such device".
    struct stat st;
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Fail(NotAFileError(path, st.st_mode));
    }
    return Fail(ErrnoError("open", path, err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotAFileError(path, st.st_mode));
  // Reads of a regular file block as usual; the flag only served the open.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(ErrnoError("open", path, errno));
  }
  return fd;
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override {
    auto opened = OpenRegular(path);
    if (!opened) return Fail(opened.error());
    UniqueFd fd = std::move(*opened);
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("read", path, errno));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  Result<> WriteFile(const std::string& path, std::string_view data, int mode) override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
    if (auto r = WriteAll(fd.get(), data, path); !r) return r;
    // A failed close can report a write the disk refused, so it is a failure too.
    if (::close(fd.release()) != 0) return Fail(ErrnoError("close", path, errno));
    return {};
  }

  Result<> Sync(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
    while (::fsync(fd.get()) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Some file systems cannot flush a folder (they answer EINVAL); nothing more can be done
      // for its entries there.
      struct stat st;
      if (err == EINVAL && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return Fail(ErrnoError("fsync", path, err));
    }
    return {};
  }

  Result<> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(ErrnoError("rename", from + " " + to, errno));
    }
    return {};
  }

  Result<> RenameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return Fail(ErrnoError("rename", from + " " + to, err));
    // A file system without the flag: a hard link cannot replace anything either.
    if (::link(from.c_str(), to.c_str()) != 0) {
      return Fail(ErrnoError("rename", from + " " + to, errno));
    }
    if (::unlink(from.c_str()) != 0) return Fail(ErrnoError("remove", from, errno));
    return {};
  }

  Result<> RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove", path, errno));
    return {};
  }

  Result<> MakeDirs(const std::string& path, int mode) override {
    const std::string clean = base::path::Clean(path);
    struct stat st;
    if (::stat(clean.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return Fail(ErrnoError("mkdir", clean, ENOTDIR));
    }
    const std::string parent = base::path::Dir(clean);
    if (parent != clean) {
      if (auto r = MakeDirs(parent, mode); !r) return r;
    }
    if (::mkdir(clean.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("mkdir", clean, errno));
    }
    return {};
  }

  Result<> MakeDir(const std::string& path, int mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      return Fail(ErrnoError("mkdir", path, errno));
    }
    return {};
  }

  Result<> RemoveDir(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return Fail(ErrnoError("rmdir", path, errno));
    return {};
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
    return InfoFromStat(st);
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
    return InfoFromStat(st);
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    UniqueFd dir_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid()) return Fail(ErrnoError("open", path, errno));
    // The stream owns its own descriptor, so that the one above stays usable for fstatat.
    UniqueFd stream_fd(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!stream_fd.valid()) return Fail(ErrnoError("open", path, errno));
    DIR* dir = ::fdopendir(stream_fd.get());
    if (dir == nullptr) return Fail(ErrnoError("open", path, errno));
    static_cast<void>(stream_fd.release());  // closedir closes it
    std::vector<DirEntry> entries;
    Result<> failed;
    for (;;) {
      errno = 0;
      const struct dirent* d = ::readdir(dir);
      if (d == nullptr) {
        if (errno != 0) failed = Fail(ErrnoError("read", path, errno));
        break;
      }
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(dir_fd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        failed = Fail(ErrnoError("lstat", base::path::Join(path, name), errno));
        break;
      }
      entries.push_back(DirEntry{std::string(name), InfoFromStat(st)});
    }
    ::closedir(dir);
    if (!failed) return Fail(failed.error());
    // Listings carry no identity, as on Windows; Lstat gives it.
    for (DirEntry& e : entries) e.info.id.reset();
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path, int mode) override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
    if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
    return std::unique_ptr<AppendFile>(std::make_unique<PosixAppendFile>(std::move(fd), path));
  }

  Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) override {
    auto opened = OpenRegular(path);
    if (!opened) return Fail(opened.error());
    UniqueFd fd = std::move(*opened);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint; failure changes nothing
    return std::unique_ptr<ReadableFile>(std::make_unique<PosixReadableFile>(std::move(fd), path));
  }

  Result<> CheckReplaceable(const std::string& path) override {
    // Nothing holds a file against others here; only an immutable (or append-only) file cannot
    // be changed, and the kernel says so with EPERM, to the owner and to root alike. A file
    // the user may not write (EACCES) can still be moved by its folder's owner.
    if (::access(path.c_str(), W_OK) == 0) return {};
    const int err = errno;
    if (err == EPERM) return Fail(ErrnoError("check", path, err).Mark(kInUse));
    if (err == EACCES || err == EROFS) return {};
    return Fail(ErrnoError("check", path, err));
  }

  Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                        int mode) override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) return Fail(ErrnoError("create", path, errno));
    return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(std::move(fd), path));
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace crv::platform
