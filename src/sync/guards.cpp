/*
 * Checks a path by its text first and then on disk, one element at a time from the base down, so
 * that a link is met before anything below it is looked at. insideDir gives the answer by text;
 * assertNoLinks adds the walk, and mkdirChecked runs that walk before it creates anything and
 * again after each folder it makes. safeJoinOpt has a walk of its own, which lets the last element
 * be a link. The list that mkdirChecked returns is what removeCreated takes to undo it.
 */
#include "sync/guards.h"

#include <string_view>

#include "base/path.h"
#include "dcs/marker.h"
#include "dcs/names.h"

namespace crv::sync {

const ErrorKind kUnsafePath{"unsafe path"};

Error errUnsafePath() { return Error(kUnsafePath, kUnsafePathText); }

namespace {

// The elements of a relative path in this build's separators; none for ".".
std::vector<std::string> Elements(const std::string& rel) {
  // The loop runs one past the end so that the last element is taken too: "a/b" is cut at i = 1
  // and again at i = 3, giving "a" and "b".
  std::vector<std::string> out;
  if (rel == ".") return out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || base::path::IsSeparator(rel[i])) {
      out.push_back(rel.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// An element that could climb out of, or jump away from, the folder it is appended to.
bool SuspiciousElement(std::string_view e) {
  return e == "." || e == ".." || e.find_first_of("/\\:") != std::string_view::npos;
}

// Looks `path` up without following links: true for a real folder, false when it does not
// exist, the unsafe-path failure for a link or anything else, the look-up's own failure
// otherwise.
Result<bool> RealDirOrMissing(platform::FileSystem& fs, const std::string& path) {
  auto info = fs.Lstat(path);
  if (!info) {
    if (IsNotFound(info.error())) return false;
    return Fail(info.error());
  }
  if (platform::IsReparsePoint(*info) || info->kind != platform::FileKind::kDirectory) {
    return Fail(errUnsafePath());
  }
  return true;
}

}  // namespace

bool insideDir(const std::string& base, const std::string& target) {
  const auto rel = base::path::Rel(base, target);
  if (!rel) return false;
  if (*rel == "..") return false;
  // Two leading dots mean outside only when a separator follows: "../Y" leaves the base, while a
  // folder named "..a" lies in it. The size test keeps index 2 in range.
  return !(rel->size() > 2 && (*rel)[0] == '.' && (*rel)[1] == '.' &&
           base::path::IsSeparator((*rel)[2]));
}

Result<> assertNoLinks(platform::FileSystem& fs, const std::string& base,
                       const std::string& target) {
  if (!insideDir(base, target) && base::path::Clean(base) != base::path::Clean(target)) {
    return Fail(errUnsafePath());
  }
  const auto rel = base::path::Rel(base, target);
  if (!rel) return Fail(errUnsafePath());

  std::string current = base;
  auto present = RealDirOrMissing(fs, current);
  if (!present) return Fail(present.error());
  // Nothing can exist below a missing folder, so there is no link left to find.
  if (!*present) return {};
  for (const std::string& element : Elements(*rel)) {
    if (SuspiciousElement(element)) return Fail(errUnsafePath());
    current = base::path::Join(current, element);
    present = RealDirOrMissing(fs, current);
    if (!present) return Fail(present.error());
    if (!*present) return {};
  }
  return {};
}

Created mkdirChecked(platform::FileSystem& fs, const std::string& base, const std::string& dir) {
  Created out;
  if (auto r = assertNoLinks(fs, base, dir); !r) {
    out.result = r;
    return out;
  }
  const auto rel = base::path::Rel(base, dir);
  if (!rel) {
    out.result = Fail(errUnsafePath());
    return out;
  }
  std::string current = base;
  for (const std::string& element : Elements(*rel)) {
    current = base::path::Join(current, element);
    auto info = fs.Lstat(current);
    if (info) {
      if (platform::IsReparsePoint(*info) || info->kind != platform::FileKind::kDirectory) {
        out.result = Fail(errUnsafePath());
        return out;
      }
      // A folder that was there before is not listed, so removeCreated cannot take it away.
      continue;
    }
    if (!IsNotFound(info.error())) {
      out.result = Fail(info.error());
      return out;
    }
    if (auto r = fs.MakeDir(current, 0755); !r) {
      out.result = r;
      return out;
    }
    // Recorded before the checks below, so that the caller can undo this folder even when one of
    // them fails.
    out.dirs.push_back(current);
    // Someone may have swapped the way for a link while the folder was made.
    if (auto r = assertNoLinks(fs, base, current); !r) {
      out.result = r;
      return out;
    }
    // assertNoLinks passes a missing folder, so this look-up is what turns a folder that vanished
    // right after its creation into a failure.
    auto again = fs.Lstat(current);
    if (!again) {
      out.result = Fail(again.error());
      return out;
    }
    if (platform::IsReparsePoint(*again) || again->kind != platform::FileKind::kDirectory) {
      out.result = Fail(errUnsafePath());
      return out;
    }
  }
  return out;
}

void removeCreated(platform::FileSystem& fs, const std::vector<std::string>& dirs) {
  // A parent can go only once its children have: for A, A/B, A/B/C the order is C, B, A.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) static_cast<void>(fs.RemoveDir(*it));
}

Result<std::string> safeJoinOpt(platform::FileSystem& fs, const std::string& base,
                                const std::string& rel) {
  if (rel.empty() || rel.find('\\') != std::string::npos || rel.front() == '/') {
    return Fail(errUnsafePath());
  }
  // Split at "/" alone, with empty pieces kept: "textures//x.dds" yields an empty middle element,
  // which ValidName then refuses.
  std::vector<std::string> elements;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '/') {
      elements.push_back(rel.substr(start, i - start));
      start = i + 1;
    }
  }
  for (const std::string& e : elements) {
    if (!dcs::ValidName(e)) return Fail(errUnsafePath());
  }
  const std::string joined = base::path::Join(base, base::path::FromSlash(rel));
  if (!insideDir(base, joined)) return Fail(errUnsafePath());

  std::string current = base;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    current = base::path::Join(current, elements[i]);
    auto info = fs.Lstat(current);
    if (!info) {
      if (IsNotFound(info.error())) break;
      return Fail(info.error());
    }
    // In "link/x" the link is element 0 of 2 and is refused; in "link" it is element 0 of 1, hence
    // the last, and passes.
    const bool last = i + 1 == elements.size();
    if (platform::IsReparsePoint(*info) && !last) return Fail(errUnsafePath());
  }
  return joined;
}

bool ownedOrEmpty(platform::FileSystem& fs, const std::string& dir) {
  auto entries = fs.ReadDir(dir);
  if (!entries) return IsNotFound(entries.error());
  for (const platform::DirEntry& e : *entries) {
    if (!e.name.starts_with(dcs::kAgentPrefix)) return false;
  }
  return true;
}

bool sameDir(platform::FileSystem& fs, const std::string& a, const std::string& b) {
  const std::string ca = base::path::Clean(a), cb = base::path::Clean(b);
  auto ia = fs.Lstat(ca);
  auto ib = fs.Lstat(cb);
  // Identity counts only when both look-ups give an id; missing folders, for instance, fall
  // through to comparing keys.
  if (ia && ib && ia->id && ib->id) return platform::SameObject(*ia, *ib);
  return base::path::DirKey(ca) == base::path::DirKey(cb);
}

}  // namespace crv::sync
