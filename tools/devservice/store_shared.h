// What the store's files share (defined in store.cpp): the time stamp of a record and the JSON
// forms that more than one part of the store reads or writes. Internal to the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_fields.h"
#include "manifest_hash.h"

namespace crv::devservice::store_internal {

// The current time as the records carry it.
std::string Now();

// A value, or null when there is none.
Json OptionalJson(const std::optional<std::int64_t>& v);
Json OptionalJson(const std::optional<std::string>& v);

// A version's files from their JSON form (path, hash, size); none when `j` is not an array.
std::vector<VersionFile> FilesFromJson(const Json& j);

}  // namespace crv::devservice::store_internal
