// The real file system on POSIX systems.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<> Append(std::string_view data) override { return WriteAll(fd_.get(), data, path_); }

 private:
  UniqueFd fd_;
  std::string path_;
};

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
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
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

  Result<> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(ErrnoError("rename", from + " " + to, errno));
    }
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

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
    return InfoFromStat(st);
  }

  Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path, int mode) override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
    if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
    return std::unique_ptr<AppendFile>(std::make_unique<PosixAppendFile>(std::move(fd), path));
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace crv::platform
