#pragma once

// Whether the files an install would replace or move away can be changed now, asked before
// anything is written. The game holds the liveries it has loaded open without sharing for as
// long as it runs; an install that met such a file half way would leave a mix of two versions.
// So a held file while the game runs means "wait for it to end", with nothing touched; a held
// file without the game is most likely a scanner or an indexer that lets go in a moment, so it
// is asked again a few times before the install fails as it always did.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace crv::sync {

// The install waits for the game to end: the text names the held file.
extern const ErrorKind kWaitsForGame;

// One file an install would change: its path in the livery folder as the user knows it
// ("Textures/b.dds") and where it is on disk.
struct HeldCandidate {
  std::string rel;
  std::string path;
};

class HeldFiles {
 public:
  using GameRuns = std::function<bool()>;
  // Waits the given time; false when the work must stop.
  using Sleep = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

  // The waits before asking again about a held file while the game does not run.
  static constexpr std::chrono::milliseconds kRetries[] = {
      std::chrono::milliseconds(200), std::chrono::milliseconds(500),
      std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};

  HeldFiles(platform::FileSystem& fs, GameRuns game, Sleep sleep);

  // Succeeds when every file can be replaced now (a file that vanished meanwhile counts as
  // free). When one is held and the game runs: kWaitsForGame, "DCS is running and holds
  // <rel>". When one is still held after the retries: "<rel> is in use (is DCS running?)"
  // with the system's cause, marked kInUse. A stop ends the retries with kCancelled.
  Result<> Check(std::stop_token stop, const std::vector<HeldCandidate>& files) const;

 private:
  // The first file of `files` that cannot be replaced, from `from` on, with its failure.
  std::optional<std::pair<std::size_t, Error>> firstHeld(const std::vector<HeldCandidate>& files,
                                                         std::size_t from) const;

  platform::FileSystem& fs_;
  const GameRuns game_;
  const Sleep sleep_;
};

}  // namespace crv::sync
