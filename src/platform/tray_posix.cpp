#include "platform/tray.h"

namespace crv::platform {

// No tray icon on this platform yet: start-up runs in the foreground instead.
struct Tray::Impl {};

bool Tray::Supported() { return false; }

Tray::Tray(std::string, std::vector<TrayItem>, std::function<void(std::size_t)>,
           std::function<void(const Error&)>, TrayIconRetry)
    : impl_(std::make_unique<Impl>()) {}
Tray::~Tray() = default;

Result<> Tray::Run(const std::function<void()>&) { return Fail("no tray icon on this platform"); }

void Tray::Quit() {}

void Tray::SetTooltip(std::string) {}

void Tray::Notify(std::string) {}

}  // namespace crv::platform
