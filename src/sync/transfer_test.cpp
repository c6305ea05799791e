// The arithmetic of a transfer as the user sees it: done, rate, percent and time left.

#include "sync/transfer.h"

#include <gtest/gtest.h>

namespace crv::sync {
namespace {

using namespace std::chrono_literals;
using Clock = TransferMeter::Clock;

const Clock::time_point t0{};

TEST(TransferArithmeticTest, PercentAndSecondsLeft) {
  const struct {
    std::int64_t done, total, rate;
    int percent;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {0, 315'000'000, 0, 0, std::nullopt},          // nothing moves yet: no time is guessed
      {130'000'000, 315'000'000, 6'100'000, 41, 31},  // 41.27 %, 30.3 s rounded up
      {314'999'999, 315'000'000, 1, 99, 1},          // never 100 before the last byte
      {315'000'000, 315'000'000, 5, 100, 0},
      {400, 300, 5, 100, 0},                         // more than announced: still 100
      {0, 0, 0, 100, std::nullopt},                  // an empty transfer is complete
      {-5, 100, 10, 0, 11},
      {INT64_MAX / 2, INT64_MAX - 1, 1, 50, INT64_MAX / 2},  // no overflow on huge counts
      {INT64_MAX / 2 - 1, INT64_MAX - 1, INT64_MAX, 49, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
    EXPECT_EQ(percentOf(c.done, c.total), c.percent);
    EXPECT_EQ(secondsLeft(c.done, c.total, c.rate), c.seconds);
  }
}

TEST(TransferMeterTest, RateIsOverTheLastFewSecondsOnly) {
  TransferMeter m(false, "F-16C_50", "Tiger Meet", 100'000'000, 2, t0);
  m.PieceStarted(0);
  // 1 MB every 100 ms for 10 s: 10 MB/s.
  for (int i = 1; i <= 100; ++i) m.Moved(1'000'000, t0 + i * 100ms);
  TransferView v = m.View(t0 + 10s);
  EXPECT_EQ(v.done, 100'000'000);
  EXPECT_EQ(v.rate, 10'000'000);
  // Then a stall: two seconds later the window holds 3 s of moving, at 10 MB/s, over 5 s.
  v = m.View(t0 + 12s);
  EXPECT_EQ(v.rate, 6'000'000);
  // After the whole window without a byte, nothing moves.
  v = m.View(t0 + 15s + 1ms);
  EXPECT_EQ(v.rate, 0);
  EXPECT_EQ(v.seconds_left, std::nullopt);
  EXPECT_EQ(v.aircraft, "F-16C_50");
  EXPECT_EQ(v.name, "Tiger Meet");
  EXPECT_EQ(v.liveries_left, 2);
  EXPECT_FALSE(v.up);
}

TEST(TransferMeterTest, FirstHalfSecondGivesNoRate) {
  TransferMeter m(true, "A-10CII", "Hog", 1000, 1, t0);
  m.PieceStarted(0);
  m.Moved(500, t0 + 100ms);
  EXPECT_EQ(m.View(t0 + 400ms).rate, 0);
  EXPECT_EQ(m.View(t0 + 400ms).done, 500);
  EXPECT_EQ(m.View(t0 + 1s).rate, 500);  // since the start, which is shorter than the window
  EXPECT_TRUE(m.View(t0 + 1s).up);
}

TEST(TransferMeterTest, ResumedBytesCountOnceAndNeverAsSpeed) {
  // Two blobs of 60 and 40 bytes.
  TransferMeter m(false, "F-16C_50", "Blue", 100, 1, t0);
  m.PieceStarted(20);  // a partial file of 20 bytes was there
  EXPECT_EQ(m.View(t0 + 1s).done, 20);
  EXPECT_EQ(m.View(t0 + 1s).rate, 0) << "bytes in place did not move";
  m.Moved(40, t0 + 1s);
  m.PieceDone(60);
  EXPECT_EQ(m.View(t0 + 1s).done, 60);
  m.PieceStarted(0);
  m.Moved(10, t0 + 2s);
  // The request is retried and resumes at 5 bytes: what the piece counted is replaced.
  m.PieceStarted(5);
  EXPECT_EQ(m.View(t0 + 2s).done, 65);
  m.Moved(35, t0 + 3s);
  m.PieceDone(40);
  const TransferView v = m.View(t0 + 3s);
  EXPECT_EQ(v.done, 100);
  EXPECT_EQ(v.percent, 100);
  EXPECT_EQ(v.rate, (40 + 10 + 35) / 3);
}

TEST(TransferMeterTest, ManyTinyMovesKeepFewSamples) {
  TransferMeter m(false, "F-16C_50", "Blue", 10'000'000, 1, t0);
  m.PieceStarted(0);
  // 100,000 moves of 100 bytes within 10 s share samples a tenth of a second apart: the rate
  // is right to within one sample's worth.
  for (int i = 1; i <= 100'000; ++i) m.Moved(100, t0 + i * 100us);
  EXPECT_NEAR(static_cast<double>(m.View(t0 + 10s).rate), 1'000'000.0, 25'000.0);
}

TEST(TransferViewTest, JsonHasTheFieldsInOrder) {
  TransferView v{false, "F-16C_50", "Tiger Meet", 130, 315, 6, 2, 41, 31};
  EXPECT_EQ(v.ToJson().dump(),
            "{\"direction\":\"down\",\"aircraft\":\"F-16C_50\",\"name\":\"Tiger Meet\",\"done\":130,"
            "\"total\":315,\"rate\":6,\"liveries_left\":2,\"percent\":41,\"seconds_left\":31}");
  v.up = true;
  v.seconds_left.reset();
  EXPECT_EQ(v.ToJson()["direction"], "up");
  EXPECT_TRUE(v.ToJson()["seconds_left"].is_null());
}

}  // namespace
}  // namespace crv::sync
