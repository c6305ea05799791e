// The demo seed: a squad pool with a few liveries shared by another member, so that a freshly
// linked agent has something to download at once. The livery folders are generated
// deterministically (same bytes on every machine) into the data folder and published from
// there.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "blobs.h"
#include "store.h"

namespace crv::devservice {

struct DemoLivery {
  std::string aircraft;
  std::string name;
  std::int64_t livery_id = 0;
  std::int64_t version_no = 0;
  std::string manifest_hash;
  std::int64_t total_bytes = 0;
};

struct DemoSeed {
  std::int64_t user_account_id = 0;  // the account a demo agent links to ("pilot")
  std::int64_t sharer_account_id = 0;
  std::int64_t pool_id = 0;
  std::vector<DemoLivery> liveries;
};

// Seeds an empty store; returns none when the store already holds records (a data folder of
// an earlier run), which are then left as they are.
std::expected<std::optional<DemoSeed>, std::string> SeedDemo(Store& store, BlobStore& blobs,
                                                             const std::filesystem::path& folder);

// The bytes of one generated file: the same for the same name on every run.
std::string DemoFileContent(std::string_view name, std::size_t size);

}  // namespace crv::devservice
