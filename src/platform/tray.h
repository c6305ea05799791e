#pragma once

// The notification-area (tray) icon with its menu. Twins: tray_win.cpp (Shell_NotifyIconW, a
// hidden window and its message loop) and tray_posix.cpp (no tray icon on this platform yet).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace crv::platform {

// One menu entry; an empty title is a separator.
struct TrayItem {
  std::string title;
  std::string tooltip;  // for platforms whose menus show one; Windows menus show none
};

// How an icon the taskbar refused is added again. At logon the agent may start while Explorer
// is still busy: the add fails, and no "taskbar created" announcement follows, so without
// retries the icon would be missing for the whole session.
struct TrayIconRetry {
  std::chrono::milliseconds every = std::chrono::seconds(2);
  std::chrono::milliseconds for_at_most = std::chrono::minutes(2);
  // Asked on the tray's thread before each add; false refuses that add the way a busy taskbar
  // does. Only tests set it.
  std::function<bool()> allow_add;
};

class Tray {
 public:
  // True where this platform has a tray icon.
  static bool Supported();

  // The icon is the program's own (its icon resource 1 on Windows). `on_click` is called on
  // the tray's thread with the index in `items` of the entry the user chose; it must not block.
  // An icon the taskbar refuses is tried again as `retry` says; `on_icon_failure` is told
  // once those tries have run out (the icon is still added when the taskbar announces itself
  // later, as after an Explorer restart).
  Tray(std::string tooltip, std::vector<TrayItem> items,
       std::function<void(std::size_t)> on_click,
       std::function<void(const Error&)> on_icon_failure, TrayIconRetry retry = {});
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the tray on the calling thread until Quit: adds the icon with its tooltip, calls
  // `ready` once on this thread, then serves the menu. The icon is removed before Run returns.
  // Fails only when the tray cannot run at all (no window could be made, or no tray on this
  // platform); `ready` is not called then.
  Result<> Run(const std::function<void()>& ready);

  // Makes Run return. Safe from any thread, any number of times, also before Run.
  void Quit();

  // Changes the icon's tooltip; the latest text also becomes the tooltip of an icon added
  // later (by Run, or again after an Explorer restart). Lines are separated by "\n"; text
  // beyond the 127 characters a tooltip holds is cut off. Safe from any thread, also before
  // Run; applied on the tray's thread.
  void SetTooltip(std::string text);

  // Shows a notification balloon titled "Corvane Livery Agent" with `message` as its text
  // (cut off beyond 255 characters). Safe from any thread; applied on the tray's thread. Made
  // before Run, it is shown once the icon is there; a newer message replaces one not yet
  // shown, and one made after Run has returned is dropped.
  void Notify(std::string message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace crv::platform
