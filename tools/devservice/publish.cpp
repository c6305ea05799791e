/*
 * Turns a folder or in-memory files into a committed version. Both ways import each file into the
 * blob store, fill request.files with the resulting hashes and sizes, and commit last, so a failed
 * import returns before any version is recorded.
 */
#include "publish.h"

#include "folder_manifest.h"

namespace crv::devservice {

std::expected<CommitResult, ApiError> PublishFolder(Store& store, BlobStore& blobs,
                                                    PublishRequest request,
                                                    const std::filesystem::path& folder) {
  auto listing = ListLiveryFolder(folder);
  // A folder that can't be listed is answered as 404, while a failed import below is a 500.
  if (!listing) return std::unexpected(ApiError{404, listing.error()});
  // Any file list the caller put in the request is replaced by what is imported here.
  request.files.clear();
  for (const auto& file : *listing) {
    auto blob = blobs.ImportFile(file.location);
    if (!blob) return std::unexpected(ApiError{500, blob.error()});
    request.files.push_back({file.path, blob->hash, blob->size});
  }
  return store.CommitVersion(request);
}

std::expected<CommitResult, ApiError> PublishInline(Store& store, BlobStore& blobs,
                                                    PublishRequest request,
                                                    const std::vector<InlineFile>& files) {
  request.files.clear();
  for (const auto& file : files) {
    auto blob = blobs.ImportBytes(file.content);
    if (!blob) return std::unexpected(ApiError{500, blob.error()});
    request.files.push_back({file.path, blob->hash, blob->size});
  }
  return store.CommitVersion(request);
}

}  // namespace crv::devservice
