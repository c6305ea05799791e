/*
 * Compares the whole text that trayTooltip builds with the expected one, without a transfer and
 * for both directions at several counts and percentages.
 */
#include "app/tray.h"

#include <gtest/gtest.h>

namespace crv::app {
namespace {

// Only the direction, the count and the percentage should reach the tooltip; the other fields are
// filled so that any of them leaking into the text fails the comparison.
sync::TransferView transfer(bool up, std::int64_t liveries_left, int percent) {
  sync::TransferView t;
  t.up = up;
  t.aircraft = "F-16C_50";
  t.name = "Tiger Meet";
  t.done = percent;
  t.total = 100;
  t.rate = 2048;
  t.liveries_left = liveries_left;
  t.percent = percent;
  return t;
}

TEST(TrayTooltipTest, FirstLineAloneOrWithTheTransfer) {
  // Only a count of 1 takes the singular, and 0 % or 100 % still gives the second line.
  const struct {
    std::optional<sync::TransferView> transfer;
    std::string want;
  } cases[] = {
      {std::nullopt, "Corvane Livery Share - 1.2.3"},
      {transfer(false, 2, 42), "Corvane Livery Share - 1.2.3\nDownloading 2 liveries, 42 %"},
      {transfer(false, 1, 42), "Corvane Livery Share - 1.2.3\nDownloading 1 livery, 42 %"},
      {transfer(false, 1, 0), "Corvane Livery Share - 1.2.3\nDownloading 1 livery, 0 %"},
      {transfer(false, 12, 100), "Corvane Livery Share - 1.2.3\nDownloading 12 liveries, 100 %"},
      {transfer(true, 1, 42), "Corvane Livery Share - 1.2.3\nUploading 1 livery, 42 %"},
      {transfer(true, 3, 7), "Corvane Livery Share - 1.2.3\nUploading 3 liveries, 7 %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(trayTooltip("1.2.3", c.transfer), c.want);
  }
}

}  // namespace
}  // namespace crv::app
