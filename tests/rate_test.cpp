// The speed and time left of the progress lines.
#include "model/rate.h"

#include "support/helpers.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvex;

namespace {

struct RateCase {
    const char* why;
    std::vector<std::pair<qint64, qint64>> samples;  // (ms, bytes done)
    std::optional<double> speed;                     // bytes per second
    std::optional<qint64> left;                      // seconds to 10,000 bytes
};
KORVEX_PRINTS_WHY(RateCase)

class Rate : public ::testing::TestWithParam<RateCase> {};

TEST_P(Rate, SpeedAndTimeLeft) {
    const RateCase& c = GetParam();
    RateMeter meter;
    for (auto [ms, bytes] : c.samples) meter.sample(ms, bytes);
    EXPECT_EQ(meter.bytesPerSecond(), c.speed);
    EXPECT_EQ(meter.secondsLeft(10'000), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rate,
    ::testing::Values(
        RateCase{"nothing yet", {}, std::nullopt, std::nullopt},
        RateCase{"under a second of history is not a speed", {{0, 0}, {900, 900}}, std::nullopt, std::nullopt},
        RateCase{"a stall is not a speed", {{0, 500}, {3000, 500}}, std::nullopt, std::nullopt},
        RateCase{"steady", {{0, 0}, {1000, 1000}, {2000, 2000}}, 1000.0, 8},
        RateCase{"only the last five seconds count", {{0, 0}, {1000, 9000}, {6000, 9000}, {7000, 9600}}, 100.0, 4},
        RateCase{"fewer bytes start over", {{0, 0}, {2000, 6000}, {2500, 100}, {3000, 200}}, std::nullopt, std::nullopt},
        RateCase{"the time left rounds up", {{0, 0}, {1000, 3000}}, 3000.0, 3},
        RateCase{"done", {{0, 0}, {2000, 10000}}, 5000.0, 0}),
    [](const auto& info) { return korvex::test::caseName(info); });

TEST(Rate, ClockText) {
    EXPECT_EQ(clockText(0), "0:00");
    EXPECT_EQ(clockText(16), "0:16");
    EXPECT_EQ(clockText(725), "12:05");
    EXPECT_EQ(clockText(3723), "1:02:03");
}

}  // namespace
