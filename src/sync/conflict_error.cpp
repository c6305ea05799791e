/*
 * Defines the conflict mark and the helpers that check and shorten hash text.
 */
#include "sync/conflict_error.h"

namespace crv::sync {

const ErrorKind kConflictError{"conflict"};

bool isHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Upper case could never equal the lower-case hex computed from a download.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string shortHash(std::string_view hash) { return std::string(hash.substr(0, 12)); }

}  // namespace crv::sync
