// The speed and time left of the progress lines; the speed cap's text and allowance.
#include "engine/texts.h"
#include "model/rate.h"
#include "model/rate_limit.h"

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
        RateCase{"a stall is a speed of zero, with no time left", {{0, 500}, {3000, 500}}, 0.0, std::nullopt},
        RateCase{"steady", {{0, 0}, {1000, 1000}, {2000, 2000}}, 1000.0, 8},
        RateCase{"only the last five seconds count", {{0, 0}, {1000, 9000}, {6000, 9000}, {7000, 9600}}, 100.0, 4},
        RateCase{"fewer bytes start over", {{0, 0}, {2000, 6000}, {2500, 100}, {3000, 200}}, std::nullopt, std::nullopt},
        RateCase{"the time left rounds up", {{0, 0}, {1000, 3000}}, 3000.0, 3},
        RateCase{"done", {{0, 0}, {2000, 10000}}, 5000.0, 0}),
    [](const auto& info) { return korvex::test::caseName(info); });

struct LeftCase {
    const char* why;
    std::vector<std::pair<qint64, std::optional<double>>> estimates;  // (ms, seconds left at the speed now)
    std::vector<std::optional<qint64>> shown;
};
KORVEX_PRINTS_WHY(LeftCase)

class Left : public ::testing::TestWithParam<LeftCase> {};

// The time left as the bar shows it, from a scripted sequence of estimates.
TEST_P(Left, IsShownLateAndSmoothed) {
    const LeftCase& c = GetParam();
    TimeLeft left;
    std::vector<std::optional<qint64>> shown;
    for (auto [ms, estimate] : c.estimates) shown.push_back(left.update(ms, estimate));
    EXPECT_EQ(shown, c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Left,
    ::testing::Values(
        LeftCase{"nothing before two seconds of work", {{0, 100.0}, {1000, 100.0}, {1999, 100.0}, {2000, 100.0}},
                 {std::nullopt, std::nullopt, std::nullopt, 100}},
        LeftCase{"a steady speed counts down by the clock", {{0, 100.0}, {2000, 100.0}, {3000, 99.0}, {4000, 98.0}},
                 {std::nullopt, 100, 99, 98}},
        LeftCase{"a leap of the estimate moves it a fifth of the way",
                 {{0, 800.0}, {2000, 800.0}, {3000, 716.0}, {4000, 800.0}}, {std::nullopt, 800, 783, 786}},
        LeftCase{"a stall shows none, and the next estimate starts from the last shown",
                 {{0, 10.0}, {2000, 10.0}, {3000, std::nullopt}, {4000, 8.0}}, {std::nullopt, 10, std::nullopt, 8}}),
    [](const auto& info) { return korvex::test::caseName(info); });

TEST(Rate, ClockText) {
    EXPECT_EQ(clockText(0), "0:00");
    EXPECT_EQ(clockText(16), "0:16");
    EXPECT_EQ(clockText(725), "12:05");
    EXPECT_EQ(clockText(3723), "1:02:03");
}

struct LimitCase {
    const char* why;
    const char* text;
    std::optional<qint64> bytesPerSecond;
};
KORVEX_PRINTS_WHY(LimitCase)

class LimitText : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitText, ReadAsCurlReadsIt) {
    EXPECT_EQ(parseRateLimit(QString::fromUtf8(GetParam().text)), GetParam().bytesPerSecond);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LimitText,
    ::testing::Values(
        LimitCase{"plain bytes", "2048", 2048},
        LimitCase{"kilobytes are 1024 bytes", "500K", 500 * 1024},
        LimitCase{"either case", "5m", 5 * 1024 * 1024},
        LimitCase{"gigabytes", "1G", qint64{1} << 30},
        LimitCase{"the largest cap taken", "1T", qint64{1} << 40},
        LimitCase{"past it", "1025G", std::nullopt},
        LimitCase{"digits that overflow are refused, not wrapped", "99999999999999999999", std::nullopt},
        LimitCase{"zero would be no cap at all", "0", std::nullopt},
        LimitCase{"empty", "", std::nullopt},
        LimitCase{"a unit alone", "M", std::nullopt},
        LimitCase{"an unknown unit", "5X", std::nullopt},
        LimitCase{"a sign", "-5M", std::nullopt},
        LimitCase{"a fraction", "1.5M", std::nullopt},
        LimitCase{"a space", "5 M", std::nullopt}),
    [](const auto& info) { return korvex::test::caseName(info); });

// Whatever the steps it is asked in (each shorter than a burst lasts), the
// allowance grants the rate over time, plus at most one burst.
TEST(RateLimit, GrantsTheRateOverTimeInAnySteps) {
    for (const qint64 rate : {qint64{1000}, qint64{4} << 20}) {
        for (const qint64 stepUs : {qint64{137}, qint64{10'000}, qint64{99'000}}) {
            RateAllowance allowance(rate, 0);
            qint64 granted = 0;
            for (qint64 now = 0; now <= 10'000'000; now += stepUs) granted += allowance.take(rate, now);
            EXPECT_LE(granted, rate * 10 + RateAllowance::burstOf(rate)) << rate << " every " << stepUs << " us";
            EXPECT_GE(granted, rate * 10 - rate * stepUs / 1'000'000 - 1) << rate << " every " << stepUs << " us";
        }
    }
}

// Low caps as well as high ones: over any stretch of time, what is granted
// is the rate times that stretch plus at most one second's worth, whatever
// the steps it is asked in and however long the pauses between them.
struct LowCap {
    const char* why;
    qint64 rate;
};
KORVEX_PRINTS_WHY(LowCap)

class LowCaps : public ::testing::TestWithParam<LowCap> {};

TEST_P(LowCaps, HoldOverEveryStretchWhateverTheSteps) {
    const qint64 rate = GetParam().rate;
    EXPECT_LE(RateAllowance::burstOf(rate), std::max<qint64>(rate, 1));
    for (const qint64 stepUs : {qint64{1'000}, qint64{10'000}, qint64{137'000}, qint64{1'000'000}, qint64{5'000'000}}) {
        RateAllowance allowance(rate, 0);
        std::vector<std::pair<qint64, qint64>> taken;  // (time, bytes granted up to then)
        qint64 granted = 0;
        constexpr qint64 span = 120'000'000;
        for (qint64 now = 0; now <= span; now += stepUs) {
            granted += allowance.take(qint64{1} << 30, now);
            taken.emplace_back(now, granted);
        }
        // Every stretch between two asks.
        for (std::size_t i = 0; i < taken.size(); i += std::max<std::size_t>(taken.size() / 200, 1))
            for (std::size_t j = i; j < taken.size(); ++j) {
                const qint64 seconds = (taken[j].first - taken[i].first);
                const double most = static_cast<double>(rate) * static_cast<double>(seconds) / 1e6 + static_cast<double>(std::max<qint64>(rate, 1));
                ASSERT_LE(static_cast<double>(taken[j].second - (i ? taken[i - 1].second : 0)), most + 1)
                    << rate << " B/s asked every " << stepUs << " us, from " << taken[i].first << " to " << taken[j].first;
            }
        // And it does grant the rate to a reader that asks at least as often
        // as a burst builds up (one that pauses longer is not made up for).
        if (stepUs * std::max<qint64>(rate, 1) <= RateAllowance::burstOf(rate) * 1'000'000) {
            EXPECT_GE(granted, rate * (span / 1'000'000) - rate * stepUs / 1'000'000 - 1) << rate << " every " << stepUs;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, LowCaps,
    ::testing::Values(LowCap{"one byte a second", 1}, LowCap{"just under the floor s 64th", 63},
                      LowCap{"the floor s 64th", 64}, LowCap{"four kilobytes", 4096},
                      LowCap{"past the smallest burst", 40 << 10}),
    [](const auto& info) { return korvex::test::caseName(info); });

TEST(RateLimit, WaitsUntilWhatIsAskedHasBuiltUp) {
    RateAllowance allowance(1 << 20, 0);
    EXPECT_EQ(allowance.take(1 << 30, 0), RateAllowance::minimumBurst);  // a little at first, not a burst
    EXPECT_EQ(allowance.take(1, 0), 0);
    const qint64 wait = allowance.waitUs(1 << 10, 0);
    EXPECT_NEAR(static_cast<double>(wait), 1e6 / 1024, 3);
    EXPECT_EQ(allowance.take(1 << 10, wait), 1 << 10);
    // A long pause grants one burst, not the whole pause.
    EXPECT_EQ(allowance.take(1 << 30, 3'600'000'000), (1 << 20) / 2);
}

// Under a cap the floor comes down with it, never to nothing and never above it.
TEST(RateLimit, SlowFloorUnderACap) {
    const struct {
        qint64 cap, floor;
    } rows[] = {{0, 1024}, {1, 1}, {63, 1}, {64, 1}, {4096, 64}, {64 << 10, 1024}, {qint64{1} << 30, 1024}};
    for (const auto& r : rows) EXPECT_EQ(slowFloor(1024, r.cap), r.floor) << "cap " << r.cap;
}

// One speed format: a measured speed and a limit the player set.
TEST(RateLimit, Text) {
    using texts::SpeedOf;
    const struct {
        const char* why;
        double bytesPerSecond;
        SpeedOf what;
        const char* text;
    } rows[] = {
        {"a limit below 1 МБ/с is told in КБ/с", 500 * 1024, SpeedOf::limit, "500 КБ/с"},
        {"a whole limit without its decimal", 4 << 20, SpeedOf::limit, "4 МБ/с"},
        {"a limit's half with a decimal comma", 3 << 19, SpeedOf::limit, "1,5 МБ/с"},
        {"a measured speed below 1 МБ/с stays in МБ/с", 0.9 * (1 << 20), SpeedOf::measured, "0,9 МБ/с"},
        {"a measured speed keeps its decimal below 10", 4 << 20, SpeedOf::measured, "4,0 МБ/с"},
        {"from 10 МБ/с no decimal", 12.4 * (1 << 20), SpeedOf::measured, "12 МБ/с"},
    };
    for (const auto& r : rows) EXPECT_EQ(texts::speed(r.bytesPerSecond, r.what), QString::fromUtf8(r.text)) << r.why;
}

}  // namespace
