#include "testing/fault_fs.h"

#include "base/path.h"

namespace crv::testing {

void FaultFileSystem::MarkLink(const std::string& path) {
  std::lock_guard lock(mu_);
  links_.insert(base::path::Clean(path));
}

void FaultFileSystem::FailOn(FsOp op, std::function<bool(const std::string&)> match,
                             std::string why, int times) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{op, std::move(match), std::move(why), times});
}

std::function<bool(const std::string&)> FaultFileSystem::Named(std::string name) {
  return [name = std::move(name)](const std::string& path) { return base::path::Base(path) == name; };
}

void FaultFileSystem::Clear() {
  std::lock_guard lock(mu_);
  links_.clear();
  rules_.clear();
  seen_.clear();
}

std::vector<std::string> FaultFileSystem::Seen(FsOp op) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [o, p] : seen_) {
    if (o == op) out.push_back(p);
  }
  return out;
}

Result<> FaultFileSystem::check(FsOp op, const std::string& path) {
  std::lock_guard lock(mu_);
  seen_.emplace_back(op, path);
  for (Rule& r : rules_) {
    if (r.op != op || r.times == 0 || !r.match(path)) continue;
    if (r.times > 0) --r.times;
    return Fail(Error(kSystem, path + ": " + r.why));
  }
  return {};
}

bool FaultFileSystem::isLink(const std::string& path) const {
  std::lock_guard lock(mu_);
  return links_.count(base::path::Clean(path)) > 0;
}

Result<std::string> FaultFileSystem::ReadFile(const std::string& path) {
  if (auto r = check(FsOp::kOpenRead, path); !r) return Fail(r.error());
  return target().ReadFile(path);
}

Result<> FaultFileSystem::WriteFile(const std::string& path, std::string_view data, int mode) {
  if (auto r = check(FsOp::kWrite, path); !r) return r;
  return target().WriteFile(path, data, mode);
}

Result<> FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  if (auto r = check(FsOp::kRename, from); !r) return r;
  return target().Rename(from, to);
}

Result<> FaultFileSystem::RemoveFile(const std::string& path) {
  if (auto r = check(FsOp::kRemoveFile, path); !r) return r;
  return target().RemoveFile(path);
}

Result<> FaultFileSystem::MakeDir(const std::string& path, int mode) {
  if (auto r = check(FsOp::kMakeDir, path); !r) return r;
  return target().MakeDir(path, mode);
}

Result<> FaultFileSystem::MakeDirs(const std::string& path, int mode) {
  if (auto r = check(FsOp::kMakeDir, path); !r) return r;
  return target().MakeDirs(path, mode);
}

Result<platform::FileInfo> FaultFileSystem::Lstat(const std::string& path) {
  if (auto r = check(FsOp::kLstat, path); !r) return Fail(r.error());
  auto info = target().Lstat(path);
  if (info && isLink(path)) {
    info->kind = platform::FileKind::kLink;
    info->reparse_attribute = true;
  }
  return info;
}

Result<std::vector<platform::DirEntry>> FaultFileSystem::ReadDir(const std::string& path) {
  if (auto r = check(FsOp::kReadDir, path); !r) return Fail(r.error());
  auto entries = target().ReadDir(path);
  if (!entries) return entries;
  for (platform::DirEntry& e : *entries) {
    if (isLink(base::path::Join(path, e.name))) {
      e.info.kind = platform::FileKind::kLink;
      e.info.reparse_attribute = true;
    }
  }
  return entries;
}

Result<std::unique_ptr<platform::ReadableFile>> FaultFileSystem::OpenRead(const std::string& path) {
  if (auto r = check(FsOp::kOpenRead, path); !r) return Fail(r.error());
  return target().OpenRead(path);
}

Result<std::unique_ptr<platform::WritableFile>> FaultFileSystem::CreateExclusive(
    const std::string& path, int mode) {
  if (auto r = check(FsOp::kCreate, path); !r) return Fail(r.error());
  return target().CreateExclusive(path, mode);
}

}  // namespace crv::testing
