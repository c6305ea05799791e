#include <windows.h>

#include "platform/autostart.h"
#include "platform/win_util.h"

namespace crv::platform {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"CorvaneLiveryAgent";

// Setting and deleting a value is all the agent does with the key, so it asks for no more.
class RunKey {
 public:
  HKEY get() const { return key_; }
  ~RunKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

Result<> SetStartAtLogon(const std::string& exe) {
  RunKey key;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) {
    return Fail(WinError("open registry key", "HKCU\\" + Narrow(kRunKey), static_cast<DWORD>(rc)));
  }
  // Quoted, so that a path with spaces starts as one program.
  const std::wstring data = L"\"" + Widen(exe) + L"\"";
  rc = ::RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) {
    return Fail(WinError("set registry value", StartAtLogonLocation(), static_cast<DWORD>(rc)));
  }
  return {};
}

void RemoveStartAtLogon() {
  RunKey key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.out()) != ERROR_SUCCESS) {
    return;
  }
  ::RegDeleteValueW(key.get(), kValueName);
}

std::string StartAtLogonLocation() {
  return "HKCU\\" + Narrow(kRunKey) + "\\" + Narrow(kValueName);
}

}  // namespace crv::platform
