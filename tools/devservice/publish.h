// Publishing a livery version from the service's side (admin interface and demo seed): the
// files are copied into the blob store and the version is committed as the given member, with
// the same checks an agent's upload meets at commit.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "api_error.h"
#include "blobs.h"
#include "store.h"

namespace crv::devservice {

struct InlineFile {
  std::string path;
  std::string content;
};

// Publishes the content files of a local livery folder (listed as an agent lists them).
std::expected<CommitResult, ApiError> PublishFolder(Store& store, BlobStore& blobs,
                                                    PublishRequest request,
                                                    const std::filesystem::path& folder);

// Publishes files given by content. Paths are taken as they are, unchecked, so that tests can
// offer agents versions with odd or hostile paths.
std::expected<CommitResult, ApiError> PublishInline(Store& store, BlobStore& blobs,
                                                    PublishRequest request,
                                                    const std::vector<InlineFile>& files);

}  // namespace crv::devservice
