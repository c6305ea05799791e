/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into Error values. Each
 * conversion calls the system twice, first to measure and then to fill. WinError passes the
 * system's UTF-16 message through Narrow, so its text is UTF-8 throughout.
 */
#include "platform/win_util.h"

namespace crv::platform {

std::wstring Widen(std::string_view utf8) {
  // The system call treats a zero length as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // The length is passed explicitly, so the view needs no end mark and n counts none.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// Callers read GetLastError first, as the calls made here can overwrite it.
Error WinError(std::string_view op, std::string_view path, DWORD err) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer and stores its address in buf, hence the cast and the
  // LocalFree below. Inserts such as %1 stay as they are, since no arguments are given.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string message;
  if (n > 0 && buf != nullptr) {
    message = Narrow(std::wstring_view(buf, n));
    // System messages usually end in a line break, which would split the composed text.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (buf != nullptr) ::LocalFree(buf);
  if (message.empty()) message = "Windows error " + std::to_string(err);

  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": " + message;
  const ErrorKind& kind = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? kNotFound
                          : (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) ? kExists
                                                                                      : kSystem;
  return Error(kind, std::move(text), static_cast<long>(err));
}

}  // namespace crv::platform
