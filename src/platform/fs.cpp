#include "platform/fs.h"

namespace crv::platform {

Result<> WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view data, int mode) {
  const std::string tmp = path + ".tmp";
  if (auto r = fs.WriteFile(tmp, data, mode); !r) return r;
  return fs.Rename(tmp, path);
}

}  // namespace crv::platform
