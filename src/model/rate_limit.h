// A cap on the launcher's download speed: its text (as curl's --limit-rate
// takes it) and the allowance it grants over time. Pure: the caller passes
// the clock.
#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace korvex {

// "500K", "5M", "1G", "2048": bytes per second, with K, M, G or T (either
// case) counting 1024, 1024², 1024³ or 1024⁴. Nothing else is taken; 0 and
// more than maximumRateLimit are refused (no cap is no option at all).
inline constexpr qint64 maximumRateLimit = qint64{1} << 40;
std::optional<qint64> parseRateLimit(QStringView text);

// Bytes that may be taken now: the allowance grows in proportion to the
// time passed, at the rate, and holds at most one second's worth (half a
// second's above 32 KiB/s, and 16 KiB in between): a reader held up for a
// moment (a busy machine) loses no speed, and a longer pause is not made up
// by a rush after it, whatever the rate. It starts with at most 16 KiB.
class RateAllowance {
public:
    static constexpr qint64 minimumBurst = 16 << 10;
    // The most the allowance holds at `bytesPerSecond`.
    static qint64 burstOf(qint64 bytesPerSecond);

    RateAllowance(qint64 bytesPerSecond, qint64 nowUs);
    qint64 bytesPerSecond() const { return rate_; }
    // What may be taken now, at most `want`; it is spent at once.
    qint64 take(qint64 want, qint64 nowUs);
    // Microseconds until `bytes` (at most a burst) may be taken.
    qint64 waitUs(qint64 bytes, qint64 nowUs);

    // For a reader that takes a whole piece or none (libcurl hands a piece
    // over, and keeps it when it is refused): the piece is admitted once
    // what is there covers it, or a whole burst for a piece larger than
    // one, and it is then spent even past what is there. The debt is paid
    // by waiting, so over time the rate holds.
    bool admit(qint64 bytes, qint64 nowUs);

private:
    void refill(qint64 nowUs);
    qint64 rate_;
    qint64 burst_;
    qint64 tokens_;
    qint64 lastUs_;
    qint64 remainder_ = 0;  // byte-microseconds not yet a whole byte
};

// The slow-transfer floor under a speed cap of `cap` bytes per second (0: no
// cap): the cap is shared by every transfer, so the floor comes down with it,
// to a 64th of it, but never to nothing (a transfer that stops is still
// caught) and never above the cap itself.
qint64 slowFloor(qint64 floor, qint64 cap);

}  // namespace korvex
