#include "sync/held_files.h"

#include <optional>
#include <utility>


namespace crv::sync {

const ErrorKind kWaitsForGame{"waits for the game to end"};

HeldFiles::HeldFiles(platform::FileSystem& fs, GameRuns game, Sleep sleep)
    : fs_(fs), game_(std::move(game)), sleep_(std::move(sleep)) {}

std::optional<std::pair<std::size_t, Error>> HeldFiles::firstHeld(
    const std::vector<HeldCandidate>& files, std::size_t from) const {
  for (std::size_t i = from; i < files.size(); ++i) {
    auto r = fs_.CheckReplaceable(files[i].path);
    // Only a held file stops the install here; anything else (a file gone meanwhile, an
    // unreadable folder) is met, and reported, by the step that changes it.
    if (!r && r.error().Is(kInUse)) return std::pair{i, r.error()};
  }
  return std::nullopt;
}

Result<> HeldFiles::Check(std::stop_token stop, const std::vector<HeldCandidate>& files) const {
  auto held = firstHeld(files, 0);
  for (std::size_t attempt = 0; held; ++attempt) {
    const HeldCandidate& f = files[held->first];
    if (game_()) {
      return Fail(Error(kWaitsForGame, "DCS is running and holds " + f.rel));
    }
    if (attempt == std::size(kRetries)) {
      return Fail(held->second.Wrap(f.rel + " is in use (is DCS running?)"));
    }
    if (!sleep_(stop, kRetries[attempt])) return Fail(Error(kCancelled, "install cancelled"));
    // Files before the held one were free a moment ago; the install checks them again only
    // by changing them.
    held = firstHeld(files, held->first);
  }
  return {};
}

}  // namespace crv::sync
