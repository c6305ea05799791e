#include <windows.h>
// <shellapi.h> needs the types of <windows.h>.
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "platform/tray.h"
#include "platform/win_util.h"

namespace crv::platform {
namespace {

constexpr wchar_t kWindowClass[] = L"CorvaneLiveryAgentTray";
constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse events
constexpr UINT kQuitMessage = WM_APP + 2;  // Quit from any thread
constexpr UINT kChangeMessage = WM_APP + 3;  // a tooltip or a balloon from any thread
constexpr UINT kIconId = 1;
constexpr UINT_PTR kRetryTimer = 1;  // adds a refused icon again
constexpr WORD kIconResource = 1;
constexpr wchar_t kBalloonTitle[] = L"Corvane Livery Agent";

// Copies `text` into the fixed text field `out` with its end mark, cut to fit; a cut never
// splits a surrogate pair.
template <std::size_t N>
void copyField(std::wstring_view text, wchar_t (&out)[N]) {
  std::size_t n = std::min(text.size(), N - 1);
  if (n < text.size() && n > 0 && IS_HIGH_SURROGATE(text[n - 1])) --n;
  text.copy(out, n);
  out[n] = L'\0';
}

// The program's icon at the size of a small icon on the display `hwnd` is on. The program is
// aware of each display's scale (its manifest says so), so Windows no longer scales a 16-pixel
// icon up, blurred, on a display at 150 %: the icon file's own 24-pixel image is taken.
HICON loadIcon(HWND hwnd) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  const UINT dpi = ::GetDpiForWindow(hwnd);
  const int size = dpi != 0 ? ::GetSystemMetricsForDpi(SM_CXSMICON, dpi)
                            : ::GetSystemMetrics(SM_CXSMICON);
  auto icon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(kIconResource),
                                              IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  // Without its own icon, the system's application icon, copied so that it is the caller's to
  // destroy like the other.
  return icon != nullptr ? icon : ::CopyIcon(::LoadIconW(nullptr, MAKEINTRESOURCEW(32512)));
}

}  // namespace

struct Tray::Impl {
  std::wstring tooltip;  // after the constructor, only touched on the tray's thread
  std::vector<TrayItem> items;
  std::function<void(std::size_t)> on_click;
  std::function<void(const Error&)> on_icon_failure;
  TrayIconRetry retry;
  UINT taskbar_created = 0;
  // Only touched on the tray's thread:
  HICON icon = nullptr;
  bool menu_open = false;
  bool shown = false;  // the taskbar holds the icon
  // When the taskbar first refused the icon, while it is being tried again.
  std::optional<std::chrono::steady_clock::time_point> refused_since;

  std::mutex mu;
  HWND window CRV_GUARDED_BY(mu) = nullptr;  // set while Run runs
  bool quit CRV_GUARDED_BY(mu) = false;
  bool ended CRV_GUARDED_BY(mu) = false;  // Run has returned
  // Left by SetTooltip and Notify for the tray's thread.
  std::optional<std::wstring> next_tooltip CRV_GUARDED_BY(mu);
  std::optional<std::wstring> next_balloon CRV_GUARDED_BY(mu);

  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      if (msg == self->taskbar_created) {
        // Explorer (re)started: the icons it showed are gone.
        self->shown = false;
        self->AddIcon(hwnd);
        return 0;
      }
      switch (msg) {
        case WM_TIMER:
          if (wp == kRetryTimer) self->AddIcon(hwnd);
          return 0;
        case WM_DPICHANGED:
          // The display's scale changed: the icon is loaded again at the new size.
          self->ChangeIcon(hwnd);
          return 0;
        case kIconMessage:
          if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_LBUTTONUP ||
              LOWORD(lp) == WM_CONTEXTMENU) {
            self->ShowMenu(hwnd);
          }
          return 0;
        case kChangeMessage:
          self->ApplyChanges(hwnd);
          return 0;
        case kQuitMessage:
          if (self->menu_open) {
            // Close the menu first; the quit comes round again once it is gone.
            ::EndMenu();
            ::PostMessageW(hwnd, kQuitMessage, 0, 0);
            return 0;
          }
          ::DestroyWindow(hwnd);
          return 0;
        case WM_ENDSESSION:
          // The user logs off or the system shuts down: end like Quit.
          if (wp) ::DestroyWindow(hwnd);
          return 0;
        case WM_DESTROY:
          self->RemoveIcon(hwnd);
          ::PostQuitMessage(0);
          return 0;
        default:
          break;
      }
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  NOTIFYICONDATAW IconData(HWND hwnd) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    return nid;
  }

  // Adds the icon with the latest tooltip. A refused add is tried again every `retry.every`
  // until `retry.for_at_most` has passed since the first refusal; then `on_icon_failure` is
  // told, once.
  void AddIcon(HWND hwnd) {
    if (TryAdd(hwnd)) {
      shown = true;
      if (refused_since) {
        ::KillTimer(hwnd, kRetryTimer);
        refused_since.reset();
      }
      // A balloon that waited for the icon is shown now.
      ::PostMessageW(hwnd, kChangeMessage, 0, 0);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!refused_since) {
      refused_since = now;
      ::SetTimer(hwnd, kRetryTimer, static_cast<UINT>(retry.every.count()), nullptr);
      return;
    }
    if (now - *refused_since >= retry.for_at_most) {
      ::KillTimer(hwnd, kRetryTimer);
      refused_since.reset();
      if (on_icon_failure) {
        on_icon_failure(Error(kSystem, "tray icon could not be added: the taskbar refused it for " +
                                           base::FormatDuration(retry.for_at_most)));
      }
    }
  }

  bool TryAdd(HWND hwnd) {
    if (retry.allow_add && !retry.allow_add()) return false;
    NOTIFYICONDATAW nid = IconData(hwnd);
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = icon;
    copyField(tooltip, nid.szTip);
    // An icon still shown from before (the announcement came twice) is updated instead.
    return ::Shell_NotifyIconW(NIM_ADD, &nid) || ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void ChangeIcon(HWND hwnd) {
    HICON old = std::exchange(icon, loadIcon(hwnd));
    NOTIFYICONDATAW nid = IconData(hwnd);
    nid.uFlags = NIF_ICON;
    nid.hIcon = icon;
    if (shown) ::Shell_NotifyIconW(NIM_MODIFY, &nid);
    if (old != nullptr) ::DestroyIcon(old);
  }

  // Applies what SetTooltip and Notify left. The lock is let go before the Shell is called.
  void ApplyChanges(HWND hwnd) {
    std::optional<std::wstring> tip, balloon;
    {
      std::lock_guard lock(mu);
      tip = std::exchange(next_tooltip, std::nullopt);
      // A balloon needs the icon: it waits until the icon is there.
      if (shown) balloon = std::exchange(next_balloon, std::nullopt);
    }
    if (tip && *tip != tooltip) {
      tooltip = std::move(*tip);
      NOTIFYICONDATAW nid = IconData(hwnd);
      nid.uFlags = NIF_TIP;
      copyField(tooltip, nid.szTip);
      ::Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
    if (balloon) {
      NOTIFYICONDATAW nid = IconData(hwnd);
      nid.uFlags = NIF_INFO;
      copyField(kBalloonTitle, nid.szInfoTitle);
      copyField(*balloon, nid.szInfo);
      nid.dwInfoFlags = NIIF_INFO;
      ::Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
  }

  void RemoveIcon(HWND hwnd) {
    NOTIFYICONDATAW nid = IconData(hwnd);
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  void ShowMenu(HWND hwnd) {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].title.empty()) {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        ::AppendMenuW(menu, MF_STRING, i + 1, Widen(items[i].title).c_str());
      }
    }
    POINT at{};
    ::GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere; the
    // message after it lets the menu go away at once (a long-standing rule of tray menus).
    ::SetForegroundWindow(hwnd);
    menu_open = true;
    const UINT chosen = static_cast<UINT>(::TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr));
    menu_open = false;
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (chosen >= 1 && chosen <= items.size() && on_click) on_click(chosen - 1);
  }
};

bool Tray::Supported() { return true; }

Tray::Tray(std::string tooltip, std::vector<TrayItem> items,
           std::function<void(std::size_t)> on_click,
           std::function<void(const Error&)> on_icon_failure, TrayIconRetry retry)
    : impl_(std::make_unique<Impl>()) {
  impl_->retry = std::move(retry);
  impl_->tooltip = Widen(tooltip);
  impl_->items = std::move(items);
  impl_->on_click = std::move(on_click);
  impl_->on_icon_failure = std::move(on_icon_failure);
}

Tray::~Tray() = default;

Result<> Tray::Run(const std::function<void()>& ready) {
  Impl& s = *impl_;
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  s.taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Impl::Proc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  ::RegisterClassExW(&wc);  // fails harmlessly when a previous Run registered it
  // A hidden top-level window, not a message-only one: only top-level windows hear the
  // taskbar's broadcast after an Explorer restart.
  HWND hwnd = ::CreateWindowExW(0, kWindowClass, L"Corvane Livery Agent", WS_OVERLAPPED, 0, 0, 0,
                                0, nullptr, nullptr, instance, nullptr);
  if (hwnd == nullptr) {
    // Wine without a display fails without saying why.
    const DWORD err = ::GetLastError();
    if (err == 0) return Fail("tray window: no window can be shown here");
    return Fail(WinError("tray window", "", err));
  }
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&s));
  s.icon = loadIcon(hwnd);
  {
    std::lock_guard lock(s.mu);
    s.window = hwnd;
    if (s.quit) ::PostMessageW(hwnd, kQuitMessage, 0, 0);
    // The icon is added with the latest tooltip; a balloon waits until the icon is there.
    if (s.next_tooltip) s.tooltip = *std::exchange(s.next_tooltip, std::nullopt);
    if (s.next_balloon) ::PostMessageW(hwnd, kChangeMessage, 0, 0);
  }
  bool quit_already = false;
  {
    std::lock_guard lock(s.mu);
    quit_already = s.quit;
  }
  if (!quit_already) {
    s.AddIcon(hwnd);
    if (ready) ready();
  }

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  if (s.icon != nullptr) ::DestroyIcon(std::exchange(s.icon, nullptr));
  s.shown = false;
  std::lock_guard lock(s.mu);
  s.window = nullptr;
  s.ended = true;
  s.next_balloon.reset();
  return {};
}

void Tray::Quit() {
  std::lock_guard lock(impl_->mu);
  impl_->quit = true;
  if (impl_->window != nullptr) ::PostMessageW(impl_->window, kQuitMessage, 0, 0);
}

void Tray::SetTooltip(std::string text) {
  std::wstring wide = Widen(text);
  std::lock_guard lock(impl_->mu);
  impl_->next_tooltip = std::move(wide);
  if (impl_->window != nullptr) ::PostMessageW(impl_->window, kChangeMessage, 0, 0);
}

void Tray::Notify(std::string message) {
  std::wstring wide = Widen(message);
  std::lock_guard lock(impl_->mu);
  if (impl_->ended) return;
  impl_->next_balloon = std::move(wide);
  if (impl_->window != nullptr) ::PostMessageW(impl_->window, kChangeMessage, 0, 0);
}

}  // namespace crv::platform
