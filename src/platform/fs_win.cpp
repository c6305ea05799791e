// The real file system on Windows, through the wide-character Win32 calls.

#include <windows.h>

#include <algorithm>
#include <limits>

#include "base/path.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/win_util.h"

namespace crv::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Absolute paths go to the system in their "\\?\" form, which lifts the classic limit of 260
// characters: DCS folders nest deep and livery names may be 120 bytes. That form is taken
// literally (no "." or ".." handling, no separator repair), so the path is normalised first.
// Relative paths keep the classic form.
std::wstring LongPath(const std::string& path) {
  if (!base::winpath::IsAbs(path)) return Widen(path);
  const std::string clean = base::winpath::Clean(path);
  if (clean.starts_with("\\\\?\\") || clean.starts_with("\\\\.\\")) return Widen(clean);
  if (clean.starts_with("\\\\")) return L"\\\\?\\UNC\\" + Widen(std::string_view(clean).substr(2));
  return L"\\\\?\\" + Widen(clean);
}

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

class WinReadableFile final : public ReadableFile {
 public:
  WinReadableFile(UniqueHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!::ReadFile(h_.get(), buf, want, &got, nullptr)) {
      return Fail(WinError("read", path_, ::GetLastError()));
    }
    return static_cast<std::size_t>(got);
  }

 private:
  UniqueHandle h_;
  std::string path_;
};

class WinWritableFile final : public WritableFile {
 public:
  WinWritableFile(UniqueHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  Result<> Write(std::string_view data) override {
    if (!h_.valid()) return Fail(WinError("write", path_, ERROR_INVALID_HANDLE));
    return WriteAll(h_.get(), data, path_);
  }
  Result<> Close() override {
    if (!h_.valid()) return {};
    if (!::CloseHandle(h_.release())) return Fail(WinError("close", path_, ::GetLastError()));
    return {};
  }

 private:
  UniqueHandle h_;
  std::string path_;
};

// A file opened for appending is written and closed as a new file is.
class WinAppendFile final : public AppendFile {
 public:
  WinAppendFile(UniqueHandle h, std::string path) : file_(std::move(h), std::move(path)) {}
  Result<> Append(std::string_view data) override { return file_.Write(data); }
  Result<> Close() override { return file_.Close(); }

 private:
  WinWritableFile file_;
};

// A search handle of FindFirstFileExW, closed with FindClose.
class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() {
    if (valid()) ::FindClose(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

std::int64_t FileTimeToUnixNanos(const FILETIME& ft) {
  // FILETIME counts 100 ns intervals since 1601-01-01.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                              static_cast<std::uint64_t>(ft.dwLowDateTime);
  constexpr std::int64_t kEpochDiffTicks = 116444736000000000LL;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (ticks > static_cast<std::uint64_t>(kMax)) return kMax;
  const std::int64_t since_epoch = static_cast<std::int64_t>(ticks) - kEpochDiffTicks;
  if (since_epoch > kMax / 100) return kMax;
  if (since_epoch < kMin / 100) return kMin;
  return since_epoch * 100;
}

FileKind KindOf(DWORD attrs, DWORD reparse_tag) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparse_tag)) {
    return FileKind::kLink;
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileKind::kOther;
  return FileKind::kRegular;
}

FileInfo InfoFromFindData(const WIN32_FIND_DATAW& fd) {
  FileInfo info;
  const bool reparse = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // For a reparse point the search data carries the reparse tag in dwReserved0.
  info.kind = KindOf(fd.dwFileAttributes, reparse ? fd.dwReserved0 : 0);
  info.reparse_attribute = reparse;
  info.size = (static_cast<std::int64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
  info.mtime_ns = FileTimeToUnixNanos(fd.ftLastWriteTime);
  return info;
}

// The entry's own information from a directory search, for entries that cannot be opened even
// for reading attributes. Gives no identity.
Result<FileInfo> InfoByFind(const std::string& path, const char* op) {
  WIN32_FIND_DATAW fd;
  FindHandle h(::FindFirstFileExW(LongPath(path).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                  nullptr, 0));
  if (!h.valid()) return Fail(WinError(op, path, ::GetLastError()));
  return InfoFromFindData(fd);
}

// Opening for attributes only never meets a sharing conflict, so a file held open by the game
// can still be looked up.
Result<FileInfo> InfoByHandle(const std::string& path, bool follow, const char* op) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  UniqueHandle h(::CreateFileW(LongPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
      // Some system files refuse even that; a search still describes the entry itself, which
      // answers a look-up that does not follow links, or one of an entry that is no link.
      if (auto info = InfoByFind(path, op); info && (!follow || !IsReparsePoint(*info))) {
        return info;
      }
    }
    return Fail(WinError(op, path, err));
  }
  BY_HANDLE_FILE_INFORMATION bi;
  if (!::GetFileInformationByHandle(h.get(), &bi)) {
    return Fail(WinError(op, path, ::GetLastError()));
  }
  DWORD tag = 0;
  if (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO ti;
    if (::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &ti, sizeof ti)) {
      tag = ti.ReparseTag;
    }
  }
  FileInfo info;
  info.kind = ::GetFileType(h.get()) == FILE_TYPE_DISK ? KindOf(bi.dwFileAttributes, tag)
                                                       : FileKind::kOther;
  info.reparse_attribute = (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.size = (static_cast<std::int64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  info.mtime_ns = FileTimeToUnixNanos(bi.ftLastWriteTime);
  info.id = FileId{bi.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow};
  return info;
}

// Runs `remove` and, when it is refused because the entry is read-only, clears that attribute
// and tries once more (restoring the attribute if that fails too).
template <class F>
BOOL RemoveEvenReadOnly(const std::wstring& wpath, F remove) {
  if (remove(wpath.c_str())) return TRUE;
  DWORD err = ::GetLastError();
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (err != ERROR_ACCESS_DENIED || attrs == INVALID_FILE_ATTRIBUTES ||
      !(attrs & FILE_ATTRIBUTE_READONLY)) {
    ::SetLastError(err);
    return FALSE;
  }
  if (!::SetFileAttributesW(wpath.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    ::SetLastError(err);
    return FALSE;
  }
  if (remove(wpath.c_str())) return TRUE;
  err = ::GetLastError();
  ::SetFileAttributesW(wpath.c_str(), attrs);
  ::SetLastError(err);
  return FALSE;
}

// Opens a file for reading and checks that what was opened is a file on a disk, not a device or
// a pipe (a relative name such as NUL or COM1, a "\\.\" path), whose reads may wait for ever
// or never end.
Result<UniqueHandle> OpenDiskFile(const std::string& path, DWORD flags) {
  UniqueHandle h(::CreateFileW(LongPath(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                               OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) return Fail(WinError("open", path, ::GetLastError()));
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) {
    return Fail(Error(kSystem, "open " + path + ": not a regular file but a device or pipe",
                      ERROR_BAD_FILE_TYPE));
  }
  return h;
}

class WinFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override {
    auto opened = OpenDiskFile(path, FILE_ATTRIBUTE_NORMAL);
    if (!opened) return Fail(opened.error());
    UniqueHandle h = std::move(*opened);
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
    UniqueHandle h(::CreateFileW(LongPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return Fail(WinError("open", path, ::GetLastError()));
    if (auto r = WriteAll(h.get(), data, path); !r) return r;
    if (!::CloseHandle(h.release())) return Fail(WinError("close", path, ::GetLastError()));
    return {};
  }

  Result<> Sync(const std::string& path) override {
    const std::wstring wpath = LongPath(path);
    const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    UniqueHandle h(::CreateFileW(wpath.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return Fail(WinError("open", path, ::GetLastError()));
    if (!::FlushFileBuffers(h.get())) return Fail(WinError("flush", path, ::GetLastError()));
    return {};
  }

  Result<> Rename(const std::string& from, const std::string& to) override {
    if (!::MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return Fail(WinError("rename", from + " " + to, ::GetLastError()));
    }
    return {};
  }

  Result<> RenameNoReplace(const std::string& from, const std::string& to) override {
    if (!::MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(), 0)) {
      return Fail(WinError("rename", from + " " + to, ::GetLastError()));
    }
    return {};
  }

  Result<> RemoveFile(const std::string& path) override {
    const std::wstring wpath = LongPath(path);
    const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
    const bool folder_link = attrs != INVALID_FILE_ATTRIBUTES &&
                             (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
                             (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
    // A link or junction to a folder is removed as a folder entry; the target stays.
    const BOOL ok = folder_link ? RemoveEvenReadOnly(wpath, ::RemoveDirectoryW)
                                : RemoveEvenReadOnly(wpath, ::DeleteFileW);
    if (!ok) return Fail(WinError("remove", path, ::GetLastError()));
    return {};
  }

  Result<> MakeDirs(const std::string& path, int mode) override {
    const std::string clean = base::path::Clean(path);
    const DWORD attrs = ::GetFileAttributesW(LongPath(clean).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
      return Fail(WinError("mkdir", clean, ERROR_DIRECTORY));
    }
    const std::string parent = base::path::Dir(clean);
    if (parent != clean) {
      if (auto r = MakeDirs(parent, mode); !r) return r;
    }
    if (!::CreateDirectoryW(LongPath(clean).c_str(), nullptr)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_ALREADY_EXISTS) return Fail(WinError("mkdir", clean, err));
    }
    return {};
  }

  Result<> MakeDir(const std::string& path, int /*mode*/) override {
    if (!::CreateDirectoryW(LongPath(path).c_str(), nullptr)) {
      return Fail(WinError("mkdir", path, ::GetLastError()));
    }
    return {};
  }

  Result<> RemoveDir(const std::string& path) override {
    if (!RemoveEvenReadOnly(LongPath(path), ::RemoveDirectoryW)) {
      return Fail(WinError("rmdir", path, ::GetLastError()));
    }
    return {};
  }

  Result<FileInfo> Stat(const std::string& path) override {
    return InfoByHandle(path, /*follow=*/true, "stat");
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    return InfoByHandle(path, /*follow=*/false, "lstat");
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    WIN32_FIND_DATAW fd;
    FindHandle h(::FindFirstFileExW(LongPath(base::path::Join(path, "*")).c_str(), FindExInfoBasic,
                                    &fd, FindExSearchNameMatch, nullptr,
                                    FIND_FIRST_EX_LARGE_FETCH));
    std::vector<DirEntry> entries;
    if (!h.valid()) {
      const DWORD err = ::GetLastError();
      // An empty drive root has no "." and "..", so its search finds nothing at all.
      const DWORD attrs = ::GetFileAttributesW(LongPath(path).c_str());
      if (err == ERROR_FILE_NOT_FOUND && attrs != INVALID_FILE_ATTRIBUTES &&
          (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return entries;
      }
      return Fail(WinError("open", path, err == ERROR_DIRECTORY ? ERROR_PATH_NOT_FOUND : err));
    }
    do {
      const std::wstring_view wname(fd.cFileName);
      if (wname == L"." || wname == L"..") continue;
      entries.push_back(DirEntry{Narrow(wname), InfoFromFindData(fd)});
    } while (::FindNextFileW(h.get(), &fd));
    const DWORD err = ::GetLastError();
    if (err != ERROR_NO_MORE_FILES) return Fail(WinError("read", path, err));
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path, int /*mode*/) override {
    UniqueHandle h(::CreateFileW(LongPath(path).c_str(), FILE_APPEND_DATA, kShareAll, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return Fail(WinError("open", path, ::GetLastError()));
    return std::unique_ptr<AppendFile>(std::make_unique<WinAppendFile>(std::move(h), path));
  }

  Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) override {
    auto h = OpenDiskFile(path, FILE_FLAG_SEQUENTIAL_SCAN);
    if (!h) return Fail(h.error());
    return std::unique_ptr<ReadableFile>(std::make_unique<WinReadableFile>(std::move(*h), path));
  }

  Result<> CheckReplaceable(const std::string& path) override {
    // Opening for deletion with no sharing fails while any other handle is open without
    // FILE_SHARE_DELETE, as the game's are; the open itself changes nothing.
    UniqueHandle h(::CreateFileW(LongPath(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.valid()) return {};
    const DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
      return Fail(WinError("check", path, err).Mark(kInUse));
    }
    return Fail(WinError("check", path, err));
  }

  Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                        int /*mode*/) override {
    UniqueHandle h(::CreateFileW(LongPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return Fail(WinError("create", path, ::GetLastError()));
    return std::unique_ptr<WritableFile>(std::make_unique<WinWritableFile>(std::move(h), path));
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static WinFileSystem fs;
  return fs;
}

}  // namespace crv::platform
