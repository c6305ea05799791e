/*
 * Fills an empty store with two accounts, a shared pool and a few generated liveries. Each recipe
 * is written to disk as a livery folder and then published through PublishFolder like any other
 * folder. File contents are computed from names alone, so repeated runs produce the same bytes and
 * hashes. The ids and hashes needed later are returned in a DemoSeed.
 */
#include "demo_seed.h"

#include <fstream>
#include <system_error>

#include "publish.h"

namespace crv::devservice {

namespace fs = std::filesystem;

namespace {

// size is the length of the whole file in bytes, including the four-byte marker at its start.
struct TextureRecipe {
  const char* file;
  std::size_t size;
};

struct LiveryRecipe {
  const char* aircraft;
  const char* name;
  const char* model_part;
  std::vector<TextureRecipe> textures;
};

// The list is built on the first call and lives until the program ends, so SeedDemo can hold
// references into it.
const std::vector<LiveryRecipe>& Recipes() {
  static const std::vector<LiveryRecipe> recipes = {
      {"FA-18C_hornet", "Corvane Grey Ghost", "f18c1",
       {{"hornet_fuselage.dds", 3'200'000}, {"hornet_wings.dds", 2'100'000},
        {"hornet_tail.dds", 1'400'000}}},
      {"F-16C_50", "Corvane Tiger Meet", "F16C_bl50_Main_1",
       {{"viper_main.dds", 2'800'000}, {"viper_tail_tiger.dds", 1'700'000},
        {"viper_nose.dds", 900'000}}},
      {"A-10CII", "Corvane Desert Hog", "A-10C_PAINT_1-L",
       {{"hog_left.dds", 2'400'000}, {"hog_right.dds", 2'400'000},
        {"hog_nose_art.dds", 1'100'000}}},
  };
  return recipes;
}

// The version appears in the first line, so the text differs between versions even though the rest
// is the same.
std::string Description(const LiveryRecipe& recipe, int version) {
  std::string lua = "-- generated demo livery, version " + std::to_string(version) + "\n";
  lua += "livery = {\n";
  for (const auto& t : recipe.textures) {
    // Cuts at the last dot: "hornet_tail.dds" becomes "hornet_tail", since the Lua entry names the
    // texture without its extension.
    std::string stem = std::string(t.file).substr(0, std::string(t.file).rfind('.'));
    lua += "\t{\"" + std::string(recipe.model_part) + "\", 0, \"" + stem + "\", false};\n";
  }
  lua += "}\nname = \"" + std::string(recipe.name) + "\"\ncountries = {}\n";
  return lua;
}

std::expected<void, std::string> WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Also catches a file that could not be opened, because the failed state lasts through write and
  // close.
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

std::expected<void, std::string> WriteLivery(const fs::path& dir, const LiveryRecipe& recipe,
                                             int version) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  if (auto r = WriteFile(dir / "description.lua", Description(recipe, version)); !r) return r;
  for (std::size_t i = 0; i < recipe.textures.size(); ++i) {
    const auto& t = recipe.textures[i];
    // Version 2 repaints the first texture only; the others stay byte for byte the same.
    std::string seed = std::string(recipe.aircraft) + "/" + recipe.name + "/" + t.file;
    // For version 2 the first texture's seed ends in "#v2", which changes its whole content after
    // the marker. The other seeds carry no version and so give the same blobs again.
    if (version > 1 && i == 0) seed += "#v" + std::to_string(version);
    if (auto r = WriteFile(dir / t.file, DemoFileContent(seed, t.size)); !r) return r;
  }
  return {};
}

}  // namespace

// The same name and size give the same bytes on each call. The result looks random, so a swapped
// or missing piece shows in a comparison, and tests can rebuild the expected content without
// storing it.
std::string DemoFileContent(std::string_view name, std::size_t size) {
  // FNV-1a of the name seeds a splitmix64 stream.
  std::uint64_t state = 1469598103934665603ull;
  for (unsigned char c : name) state = (state ^ c) * 1099511628211ull;
  std::string out(size, '\0');
  std::size_t i = 0;
  static constexpr std::string_view kMagic = "DDS ";
  // A size below four just cuts the marker short, and a size of 0 gives an empty string.
  for (; i < size && i < kMagic.size(); ++i) out[i] = kMagic[i];
  while (i < size) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // Takes the eight bytes of z from the lowest up, which makes the output independent of the
    // machine's byte order. The last value is cut where needed: with size 10, the marker takes 4
    // bytes and 6 come from the first value.
    for (int b = 0; b < 8 && i < size; ++b, ++i) out[i] = static_cast<char>((z >> (8 * b)) & 0xff);
  }
  return out;
}

std::expected<std::optional<DemoSeed>, std::string> SeedDemo(Store& store, BlobStore& blobs,
                                                             const fs::path& folder) {
  // An empty optional is a success that means nothing was seeded, which a caller must tell apart
  // from an error. Existing data is left alone.
  if (!store.Empty()) return std::optional<DemoSeed>{};
  // Turns a store or publish error into text and drops its HTTP status. WriteLivery already
  // reports plain strings, so its errors do not pass through here.
  auto fail = [](const ApiError& e) {
    std::string message = "demo seed: ";
    message += e.detail;
    return std::unexpected(std::move(message));
  };

  DemoSeed seed;
  auto pilot = store.CreateAccount("pilot");
  if (!pilot) return fail(pilot.error());
  auto wingman = store.CreateAccount("wingman");
  if (!wingman) return fail(wingman.error());
  auto pool = store.CreatePool("Corvane Squadron");
  if (!pool) return fail(pool.error());
  if (auto m = store.SetMember(pool->id, wingman->id, "owner"); !m) return fail(m.error());
  if (auto m = store.SetMember(pool->id, pilot->id, "member"); !m) return fail(m.error());
  seed.user_account_id = pilot->id;
  seed.sharer_account_id = wingman->id;
  seed.pool_id = pool->id;

  for (std::size_t n = 0; n < Recipes().size(); ++n) {
    const LiveryRecipe& recipe = Recipes()[n];
    // The first livery gets a second version, so version numbers show on the control page.
    const int versions = n == 0 ? 2 : 1;
    for (int version = 1; version <= versions; ++version) {
      std::string version_folder = "v";
      version_folder += std::to_string(version);
      // Each version gets its own tree, such as v2/FA-18C_hornet/Corvane Grey Ghost, so writing
      // the second does not touch the files of the first.
      fs::path dir = folder / version_folder / recipe.aircraft / recipe.name;
      if (auto written = WriteLivery(dir, recipe, version); !written) {
        return std::unexpected(written.error());
      }
      PublishRequest request;
      // The wingman publishes them all, so for the pilot each demo livery is one shared by
      // somebody else.
      request.account_id = wingman->id;
      request.pool_id = pool->id;
      request.aircraft = recipe.aircraft;
      request.name = recipe.name;
      auto committed = PublishFolder(store, blobs, request, dir);
      if (!committed) return fail(committed.error());
      // Records one entry per recipe, taken from its last publish. For the first recipe that is
      // the second pass, so its version number and hash are those of the newer version.
      if (version == versions) {
        seed.liveries.push_back({recipe.aircraft, recipe.name, committed->livery_id,
                                 committed->version_no, committed->manifest_hash,
                                 committed->total_bytes});
      }
    }
  }
  return std::optional<DemoSeed>(std::move(seed));
}

}  // namespace crv::devservice
