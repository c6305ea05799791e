#pragma once

// A file system held in memory for the fuzz targets: files by full path, folders taken for
// granted. A target puts the bytes under test where the agent reads them, runs the real loading
// code, and looks at what was written back, without touching the disk thousands of times a
// second.

#include <map>
#include <memory>
#include <string>

#include "platform/fs.h"

namespace crv::fuzz {

class MemoryFiles final : public platform::FileSystem {
 public:
  std::map<std::string, std::string> files;
  // When false, what is appended (a log) is dropped, so that a long run does not grow it.
  bool keep_appends = true;

  Result<std::string> ReadFile(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return Fail(Missing(path));
    return it->second;
  }
  Result<> WriteFile(const std::string& path, std::string_view data, int) override {
    files[path] = std::string(data);
    return {};
  }
  // Nothing reaches a disk here, so there is nothing to flush; folders are taken for granted.
  Result<> Sync(const std::string&) override { return {}; }
  Result<> Rename(const std::string& from, const std::string& to) override {
    auto it = files.find(from);
    if (it == files.end()) return Fail(Missing(from));
    std::string data = std::move(it->second);
    files.erase(it);
    files[to] = std::move(data);
    return {};
  }
  Result<> RenameNoReplace(const std::string& from, const std::string& to) override {
    if (files.contains(to)) return Fail(Error(kExists, "rename " + to + ": file exists"));
    return Rename(from, to);
  }
  Result<> RemoveFile(const std::string& path) override {
    if (files.erase(path) == 0) return Fail(Missing(path));
    return {};
  }
  Result<> MakeDirs(const std::string&, int) override { return {}; }
  Result<> MakeDir(const std::string&, int) override { return {}; }
  Result<> RemoveDir(const std::string&) override { return {}; }
  Result<platform::FileInfo> Stat(const std::string& path) override { return Lstat(path); }
  Result<platform::FileInfo> Lstat(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return Fail(Missing(path));
    platform::FileInfo info;
    info.kind = platform::FileKind::kRegular;
    info.size = static_cast<std::int64_t>(it->second.size());
    return info;
  }
  Result<std::vector<platform::DirEntry>> ReadDir(const std::string&) override {
    return std::vector<platform::DirEntry>{};
  }
  Result<std::unique_ptr<platform::AppendFile>> OpenAppend(const std::string& path,
                                                           int) override {
    if (!keep_appends) return std::unique_ptr<platform::AppendFile>(new Appending(dropped_, true));
    return std::unique_ptr<platform::AppendFile>(new Appending(files[path]));
  }
  Result<std::unique_ptr<platform::ReadableFile>> OpenRead(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return Fail(Missing(path));
    return std::unique_ptr<platform::ReadableFile>(new Reading(it->second));
  }
  Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& path,
                                                                  int) override {
    if (files.contains(path)) return Fail(Error(kExists, "create " + path + ": file exists"));
    return std::unique_ptr<platform::WritableFile>(new Appending(files[path]));
  }
  // Nothing holds a file in memory.
  Result<> CheckReplaceable(const std::string& path) override {
    if (!files.contains(path)) return Fail(Missing(path));
    return {};
  }

 private:
  // What a dropping file keeps at most before it forgets.
  static constexpr std::size_t kDropAbove = 1 << 20;

  static Error Missing(const std::string& path) {
    return Error(kNotFound, "open " + path + ": no such file or directory");
  }

  // Appends to one entry of `files`; the map keeps its entries where they are.
  class Appending final : public platform::AppendFile, public platform::WritableFile {
   public:
    explicit Appending(std::string& to, bool forgetful = false) : to_(to), forgetful_(forgetful) {}
    Result<> Append(std::string_view data) override {
      to_ += data;
      if (forgetful_ && to_.size() > kDropAbove) to_.clear();
      return {};
    }
    Result<> Write(std::string_view data) override { return Append(data); }
    Result<> Close() override { return {}; }

   private:
    std::string& to_;
    bool forgetful_;
  };

  class Reading final : public platform::ReadableFile {
   public:
    explicit Reading(std::string data) : data_(std::move(data)) {}
    Result<std::size_t> Read(char* buf, std::size_t n) override {
      const std::size_t k = std::min(n, data_.size() - at_);
      data_.copy(buf, k, at_);
      at_ += k;
      return k;
    }

   private:
    std::string data_;
    std::size_t at_ = 0;
  };

  std::string dropped_;
};

}  // namespace crv::fuzz
