#pragma once

// {fmt} for the agent's messages, with an Error formatted as its text.

#include <fmt/format.h>

#include "base/error.h"

template <>
struct fmt::formatter<crv::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const crv::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
