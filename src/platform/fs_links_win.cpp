// Making links on Windows.

#include <windows.h>
// (needs the types of windows.h above)
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/fs_links.h"
#include "platform/win_util.h"

namespace crv::platform {
namespace {

// Wine, for one, answers some link calls with success and makes nothing.
Result<> CheckIsLink(const std::string& link, const char* op) {
  auto info = RealFileSystem().Lstat(link);
  if (!info) return Fail(info.error().Wrap(op));
  if (info->kind != FileKind::kLink) {
    return Fail(std::string(op) + " " + link + ": the system reported success but made no link");
  }
  return {};
}

}  // namespace

Result<> CreateSymlink(const std::string& target, const std::string& link, bool directory) {
  const DWORD flags =
      (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW(Widen(link).c_str(), Widen(target).c_str(), flags)) {
    return Fail(WinError("symlink", link, ::GetLastError()));
  }
  return CheckIsLink(link, "symlink");
}

Result<> CreateJunction(const std::string& target, const std::string& link) {
  // The mount-point layout of REPARSE_DATA_BUFFER (ntifs.h): a header, then the substitute
  // name ("\??\" and the full target path) and the print name, each ending in a NUL.
  const std::wstring print = Widen(target);
  const std::wstring subst = L"\\??\\" + print;
  const std::size_t names_bytes = (subst.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  constexpr std::size_t kHeader = 8;       // tag, data length, reserved
  constexpr std::size_t kMountHeader = 8;  // the four offsets and lengths
  if (kMountHeader + names_bytes > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) {
    return Fail("junction " + link + ": target path too long");
  }
  std::vector<unsigned char> buf(kHeader + kMountHeader + names_bytes, 0);
  auto put16 = [&](std::size_t at, std::size_t v) {
    const auto w = static_cast<WORD>(v);
    std::memcpy(buf.data() + at, &w, sizeof w);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, sizeof tag);
  put16(4, kMountHeader + names_bytes);
  put16(8, 0);                                      // substitute name offset
  put16(10, subst.size() * sizeof(wchar_t));        // substitute name length
  put16(12, (subst.size() + 1) * sizeof(wchar_t));  // print name offset
  put16(14, print.size() * sizeof(wchar_t));        // print name length
  std::memcpy(buf.data() + 16, subst.c_str(), subst.size() * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (subst.size() + 1) * sizeof(wchar_t), print.c_str(),
              print.size() * sizeof(wchar_t));

  const std::wstring wlink = Widen(link);
  if (!::CreateDirectoryW(wlink.c_str(), nullptr)) {
    return Fail(WinError("junction", link, ::GetLastError()));
  }
  UniqueHandle h(::CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  DWORD err = ERROR_SUCCESS;
  DWORD returned = 0;
  if (!h.valid()) {
    err = ::GetLastError();
  } else if (!::DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(),
                                static_cast<DWORD>(buf.size()), nullptr, 0, &returned, nullptr)) {
    err = ::GetLastError();
    if (err == ERROR_SUCCESS) err = ERROR_NOT_SUPPORTED;
  }
  h.reset();
  if (err != ERROR_SUCCESS) {
    ::RemoveDirectoryW(wlink.c_str());
    return Fail(WinError("junction", link, err));
  }
  if (auto r = CheckIsLink(link, "junction"); !r) {
    ::RemoveDirectoryW(wlink.c_str());
    return r;
  }
  return {};
}

}  // namespace crv::platform
