#pragma once

// Helpers shared by the Windows twins: UTF-8 <-> UTF-16 at the Win32 boundary, GetLastError
// as an Error, and an owned HANDLE. Included only by *_win.cpp files.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace crv::platform {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// "op path: <system message>", or "op: <message>" when path is empty. File- and path-not-found
// are kNotFound, already-exists kExists, everything else kSystem; code() holds the error.
Error WinError(std::string_view op, std::string_view path, DWORD err);

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Gives up ownership: the caller closes the returned handle.
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace crv::platform
