// A failure that is answered to a client as an HTTP status with a JSON {"detail": ...} body.
#pragma once

#include <string>

namespace crv::devservice {

struct ApiError {
  unsigned status = 500;
  std::string detail;
};

}  // namespace crv::devservice
