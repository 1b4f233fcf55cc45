// The transport's pure parts, without a socket: how a head is read and
// judged, and when a transfer's time is up.
#include "net/head_reader.h"
#include "net/time_bounds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvex::net {
namespace {

// One row: raw head lines fed in order to a fresh reader, then what it must report. A row with a
// fault is compared only on the fault and the status, so its remaining fields carry no
// expectation.
struct HeadCase {
    const char* why;
    std::vector<std::string> lines;
    std::optional<BadReply> fault;  // from the line that broke the head, if any
    int status;
    // Empty when no usable length was read. That covers a head without the field, and also
    // "Content-Length: x" beside chunks, where the chunks frame the body and the bad length is no
    // fault.
    std::optional<qint64> length;
    bool chunked;
    // Set when a head names both chunks and a length, in either order, even if the length could
    // not be read.
    bool bothFramings;
    bool sawRedirect;
};

// Feeds every line, as libcurl does through redirects, until one fails.
std::optional<BadReply> feed(HeadReader& reader, const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        // The view borrows the string's bytes, line ending included, and carries its own size.
        const HeadReader::Step step = reader.line(QByteArrayView(l.data(), qsizetype(l.size())));
        // Nothing after the failing line reaches the reader, so its status can still be asked as
        // it stood at the fault.
        if (step.fault) return step.fault;
    }
    // Says only that no line failed, not that a head was completed; callers check whole() for
    // that.
    return std::nullopt;
}

TEST(HeadReader, ReadsAndJudgesHeads) {
    const std::vector<HeadCase> cases = {
        {"a plain head with a length", {"HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n", "\r\n"}, {}, 200, 12, false, false, false},
        {"names are not case-sensitive; bare \\n ends lines too", {"HTTP/1.1 200 OK\n", "content-LENGTH: 5\n", "\n"}, {}, 200, 5, false, false, false},
        {"an interim head is passed over for the real one", {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 204 No Content\r\n", "\r\n"}, {}, 204, {}, false, false, false},
        {"a redirect's head is forgotten, but seen", {"HTTP/1.1 302 Found\r\n", "Content-Length: 3\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, {}, 200, {}, false, false, true},
        {"the same length twice is one length", {"HTTP/1.1 200 OK\r\n", "Content-Length: 7\r\n", "Content-Length: 7\r\n", "\r\n"}, {}, 200, 7, false, false, false},
        {"two lengths that differ", {"HTTP/1.1 200 OK\r\n", "Content-Length: 7\r\n", "Content-Length: 8\r\n", "\r\n"}, BadReply::badLength, 200, {}, false, false, false},
        {"a length that is no number", {"HTTP/1.1 200 OK\r\n", "Content-Length: 7x\r\n", "\r\n"}, BadReply::badLength, 200, {}, false, false, false},
        {"a negative length", {"HTTP/1.1 200 OK\r\n", "Content-Length: -1\r\n", "\r\n"}, BadReply::badLength, 200, {}, false, false, false},
        {"chunks and a length: the chunks frame it, in doubt", {"HTTP/1.1 200 OK\r\n", "Content-Length: 7\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}, {}, 200, 7, true, true, false},
        {"chunks after a bad length are still framed", {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "Content-Length: x\r\n", "\r\n"}, {}, 200, {}, true, true, false},
        {"a transfer coding that cannot be undone", {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: gzip\r\n", "\r\n"}, BadReply::unknownCoding, 200, {}, false, false, false},
        {"a line with no name", {"HTTP/1.1 200 OK\r\n", ": x\r\n", "\r\n"}, BadReply::badHead, 200, {}, false, false, false},
        {"a name that is not a token", {"HTTP/1.1 200 OK\r\n", "Bad Name: x\r\n", "\r\n"}, BadReply::badHead, 200, {}, false, false, false},
        {"no status number", {"HTTP/1.1 OK\r\n", "\r\n"}, BadReply::notHttp, 0, {}, false, false, false},
        {"a status below 100", {"HTTP/1.1 099 Odd\r\n", "\r\n"}, BadReply::notHttp, 99, {}, false, false, false},
        {"a switch of protocol to a GET", {"HTTP/1.1 101 Switching Protocols\r\n", "\r\n"}, BadReply::protocolSwitch, 101, {}, false, false, false},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.why);
        // A reader remembers earlier heads, a redirect for one, so sharing it between rows would
        // leak state.
        HeadReader reader;
        EXPECT_EQ(feed(reader, c.lines), c.fault);
        // Checked for failed heads too: "099" is refused as notHttp yet reads as 99, while a line
        // with no number leaves 0.
        EXPECT_EQ(reader.status(), c.status);
        if (c.fault) continue;
        EXPECT_TRUE(reader.whole());
        EXPECT_EQ(reader.length(), c.length);
        EXPECT_EQ(reader.chunked(), c.chunked);
        EXPECT_EQ(reader.bothFramings(), c.bothFramings);
        EXPECT_EQ(reader.sawRedirect(), c.sawRedirect);
    }
}

TEST(HeadReader, HoldsNoMoreThanItsBoundAcrossHeads) {
    // Interim heads count towards the bound each on their own: a new status
    // line starts the count again, but no single head passes it.
    HeadReader reader;
    ASSERT_FALSE(reader.line("HTTP/1.1 200 OK\r\n").fault);
    // 10 bytes of name and separator, 1000 of value and 2 of line ending: 1012 bytes a line.
    const std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    std::optional<BadReply> fault;
    qint64 held = 0;
    // The cap of 100 lines, 101,200 bytes, ends the loop even if no line is refused; the fault
    // then stays empty and the check below fails.
    for (int i = 0; i < 100 && !fault; ++i) {
        fault = reader.line(QByteArrayView(filler.data(), qsizetype(filler.size()))).fault;
        held += qint64(filler.size());
    }
    EXPECT_EQ(fault, BadReply::headTooLong);
    // The refused line is counted in held as well, hence the allowance of one line above maxHead.
    EXPECT_LE(held, maxHead + qint64(filler.size()));
}

// The range in the 301 head must give way to the one in the 206 head, and is returned without the
// field's name or line ending.
TEST(HeadReader, KeepsTheLastHeadsContentRange) {
    HeadReader reader;
    EXPECT_FALSE(feed(reader, {"HTTP/1.1 301 Moved\r\n", "Content-Range: bytes 0-1/2\r\n", "\r\n",
                               "HTTP/1.1 206 Partial\r\n", "Content-Range: bytes 10-19/100\r\n", "\r\n"}));
    EXPECT_EQ(reader.contentRange(), "bytes 10-19/100");
}

struct ClockStep {
    qint64 at;       // ms since the transfer began
    // With 0 the clock is not told of any arrival, so the step is pure silence.
    qint64 bytes;    // arrived at `at` (before judging)
    // Excuses the time from the idle bound and the floor, but not from the deadline.
    bool waiting;    // the transfer waits on this side at `at`
    TransferClock::Broken expect;
};

struct ClockCase {
    const char* why;
    TimeBounds bounds;
    bool askedAtStart;
    // Run in order on one clock, so each expectation depends on the steps before it. A break is
    // expected only at a row's last step.
    std::vector<ClockStep> steps;
};

TEST(TransferClock, JudgesTheBounds) {
    using B = TransferClock::Broken;
    // In order: deadline, idle bound, floor in B/s and the floor's window, times in ms. A deadline
    // of 0 means none, as the row that runs to 5900 ms unbroken shows.
    const TimeBounds idle{0, 1000, 0, 60000};
    // The idle bound lies far beyond the steps, so only the deadline can break.
    const TimeBounds deadline{5000, 100000, 0, 60000};
    const TimeBounds floor{0, 100000, 1000, 2000};  // 1000 B/s over 2 s
    // Floor rows, worked: 500 + 500 bytes between 200 and 2200 ms is 500 B/s, which breaks; 800 +
    // 1200 over the same span is exactly 1000 B/s, which passes. After the 10 s wait, 2400 bytes
    // in 2400 ms also pass, though spread over all 12.4 s they would be under 200 B/s.
    const std::vector<ClockCase> cases = {
        {"silence up to the idle bound is allowed", idle, true, {{1000, 0, false, B::none}}},
        {"silence past it ends the transfer", idle, true, {{1001, 0, false, B::idle}}},
        {"data starts the silence again", idle, true, {{900, 1, false, B::none}, {1800, 0, false, B::none}, {1901, 0, false, B::idle}}},
        {"a wait on this side is not the server's silence", idle, true, {{5000, 0, true, B::none}, {5900, 0, false, B::none}, {6001, 0, false, B::idle}}},
        {"the deadline counts waits too", deadline, true, {{4000, 0, true, B::none}, {5001, 0, true, B::deadline}}},
        {"the floor is not judged before a whole window", floor, true, {{200, 0, false, B::none}, {1800, 0, false, B::none}}},
        {"a window below the floor ends it", floor, true, {{200, 0, false, B::none}, {1000, 500, false, B::none}, {2200, 500, false, B::floor}}},
        {"a window at or above the floor goes on", floor, true,
         {{200, 200, false, B::none}, {1000, 800, false, B::none}, {2200, 1200, false, B::none}, {3200, 1100, false, B::none}, {4400, 1300, false, B::none}}},
        {"bytes early on do not carry a later stall", floor, true,
         {{200, 5000, false, B::none}, {1000, 0, false, B::none}, {1800, 0, false, B::none}, {2600, 0, false, B::floor}}},
        // A transfer that waited 10 s for its connection and then goes at the
        // floor: the wait is not counted against the rate.
        {"a wait starts the window again where it ended", floor, true,
         {{10000, 0, true, B::none}, {10400, 400, false, B::none}, {11200, 800, false, B::none}, {12000, 800, false, B::none}, {12400, 400, false, B::none}}},
        {"and a stall after the wait still ends it", floor, true, {{1000, 0, true, B::none}, {2200, 0, false, B::none}, {2900, 0, false, B::none}, {3300, 0, false, B::floor}}},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.why);
        // A start other than 0 shows that bounds are measured from the time given to the clock:
        // step 1001 is judged at 1'001'001.
        const qint64 t0 = 1'000'000;
        TransferClock clock(t0);
        if (c.askedAtStart) clock.asked(t0);
        for (const ClockStep& s : c.steps) {
            SCOPED_TRACE(s.at);
            // Arrivals go in before judging. Judged first, the step at 2200 ms with 1200 bytes
            // would see only 800 in its window and break the floor.
            if (s.bytes > 0) clock.heard(t0 + s.at, s.bytes);
            EXPECT_EQ(clock.judge(c.bounds, t0 + s.at, s.waiting), s.expect);
        }
    }
}

}  // namespace
}  // namespace korvex::net
