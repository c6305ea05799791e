// The real file system on Windows, through the wide-character Win32 calls.

#include <windows.h>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/win_util.h"

namespace crv::platform {
namespace {

Result<> WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return Fail(WinError("write", path, ::GetLastError()));
    }
    data.remove_prefix(written);
  }
  return {};
}

class WinAppendFile final : public AppendFile {
 public:
  WinAppendFile(UniqueHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  Result<> Append(std::string_view data) override { return WriteAll(h_.get(), data, path_); }

 private:
  UniqueHandle h_;
  std::string path_;
};

std::int64_t FileTimeToUnixNanos(const FILETIME& ft) {
  // FILETIME counts 100 ns intervals since 1601-01-01.
  const std::int64_t ticks =
      (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | static_cast<std::int64_t>(ft.dwLowDateTime);
  constexpr std::int64_t kEpochDiffTicks = 116444736000000000LL;
  return (ticks - kEpochDiffTicks) * 100;
}

class WinFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override {
    UniqueHandle h(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return Fail(WinError("open", path, ::GetLastError()));
    std::string out;
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
        return Fail(WinError("read", path, ::GetLastError()));
      }
      if (n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

  Result<> WriteFile(const std::string& path, std::string_view data, int /*mode*/) override {
    UniqueHandle h(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return Fail(WinError("open", path, ::GetLastError()));
    if (auto r = WriteAll(h.get(), data, path); !r) return r;
    if (!::CloseHandle(h.release())) return Fail(WinError("close", path, ::GetLastError()));
    return {};
  }

  Result<> Rename(const std::string& from, const std::string& to) override {
    if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return Fail(WinError("rename", from + " " + to, ::GetLastError()));
    }
    return {};
  }

  Result<> RemoveFile(const std::string& path) override {
    if (!::DeleteFileW(Widen(path).c_str())) {
      return Fail(WinError("remove", path, ::GetLastError()));
    }
    return {};
  }

  Result<> MakeDirs(const std::string& path, int mode) override {
    const std::string clean = base::path::Clean(path);
    const DWORD attrs = ::GetFileAttributesW(Widen(clean).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
      return Fail(WinError("mkdir", clean, ERROR_DIRECTORY));
    }
    const std::string parent = base::path::Dir(clean);
    if (parent != clean) {
      if (auto r = MakeDirs(parent, mode); !r) return r;
    }
    if (!::CreateDirectoryW(Widen(clean).c_str(), nullptr)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_ALREADY_EXISTS) return Fail(WinError("mkdir", clean, err));
    }
    return {};
  }

  Result<FileInfo> Stat(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
      return Fail(WinError("stat", path, ::GetLastError()));
    }
    FileInfo info;
    info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::kDirectory
                                                                    : FileKind::kRegular;
    info.size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.mtime_ns = FileTimeToUnixNanos(data.ftLastWriteTime);
    return info;
  }

  Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path, int /*mode*/) override {
    UniqueHandle h(::CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return Fail(WinError("open", path, ::GetLastError()));
    return std::unique_ptr<AppendFile>(std::make_unique<WinAppendFile>(std::move(h), path));
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static WinFileSystem fs;
  return fs;
}

}  // namespace crv::platform
