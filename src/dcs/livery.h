#pragma once

// Livery folders: Liveries/<aircraft>/<livery> inside a root, recognised by a description.lua
// directly inside.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "dcs/marker.h"
#include "dcs/roots.h"
#include "platform/fs.h"

namespace crv::dcs {

// One livery folder found on disk.
struct Livery {
  dcs::Root Root;
  std::string Aircraft;               // name of the aircraft folder
  std::string Name;                   // name of the livery folder
  std::string Path;                   // the root's Liveries, Aircraft and Name joined
  std::optional<dcs::Marker> Marker;  // present when the folder holds a valid marker
};

inline constexpr char kInvalidNameMessage[] = "invalid aircraft or livery folder name";

// The root's Liveries joined with `aircraft` and `name` when both pass ValidName; otherwise
// the failure "invalid aircraft or livery folder name".
Result<std::string> LiveryPath(const Root& root, const std::string& aircraft,
                               const std::string& name);

// The liveries in one root: every real folder (not a link) in every real aircraft folder of
// the root's Liveries that holds a description file, in byte order of aircraft, then livery
// names. A missing Liveries folder gives an empty list; an aircraft folder that cannot be
// listed is skipped. Fails only when Liveries exists but cannot be listed.
Result<std::vector<Livery>> Scan(const Root& root, platform::FileSystem& fs);

// Whether `dir` directly holds an entry that is not a folder and is named description.lua in
// any letter case (IsDescriptionName). False when `dir` cannot be listed.
bool hasDescription(const std::string& dir, platform::FileSystem& fs);

}  // namespace crv::dcs
