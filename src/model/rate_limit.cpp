#include "model/rate_limit.h"

#include <algorithm>

namespace korvex {

std::optional<qint64> parseRateLimit(QStringView text) {
    if (text.isEmpty()) return std::nullopt;
    int shift = 0;
    switch (text.back().toLower().unicode()) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    default: break;
    }
    const QStringView digits = shift ? text.chopped(1) : text;
    if (digits.isEmpty() || digits.size() > 18) return std::nullopt;
    qint64 value = 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
    }
    if (value == 0 || value > (maximumRateLimit >> shift)) return std::nullopt;
    return value << shift;
}

qint64 RateAllowance::burstOf(qint64 bytesPerSecond) {
    const qint64 rate = std::max<qint64>(bytesPerSecond, 1);
    return std::min(rate, std::max(rate / 2, minimumBurst));
}

RateAllowance::RateAllowance(qint64 bytesPerSecond, qint64 nowUs)
    : rate_(std::max<qint64>(bytesPerSecond, 1)),
      burst_(burstOf(rate_)),
      tokens_(std::min(burst_, minimumBurst)),  // the cap holds from the start: no rush first
      lastUs_(nowUs) {}

void RateAllowance::refill(qint64 nowUs) {
    if (nowUs <= lastUs_) return;
    const qint64 elapsed = nowUs - lastUs_;
    lastUs_ = nowUs;
    // Whole seconds first (what a piece admitted past what was there owes is
    // paid back in proportion too), kept in range however long the pause.
    if (const qint64 seconds = elapsed / 1'000'000; seconds > 0) {
        const qint64 room = burst_ - tokens_;
        tokens_ = seconds > room / rate_ ? burst_ : tokens_ + seconds * rate_;
    }
    // Counted in byte-microseconds, so that what is not yet a whole byte is
    // kept and a slow rate read often still adds up exactly.
    const qint64 units = (elapsed % 1'000'000) * rate_ + remainder_;
    tokens_ += units / 1'000'000;
    remainder_ = units % 1'000'000;
    if (tokens_ > burst_) {  // full: what builds up past a burst is not kept
        tokens_ = burst_;
        remainder_ = 0;
    }
}

qint64 RateAllowance::take(qint64 want, qint64 nowUs) {
    refill(nowUs);
    const qint64 granted = std::clamp<qint64>(want, 0, tokens_);
    tokens_ -= granted;
    return granted;
}

bool RateAllowance::admit(qint64 bytes, qint64 nowUs) {
    refill(nowUs);
    if (tokens_ < std::min(bytes, burst_)) return false;
    tokens_ -= bytes;
    return true;
}

qint64 RateAllowance::waitUs(qint64 bytes, qint64 nowUs) {
    refill(nowUs);
    const qint64 missing = std::min(bytes, burst_) - tokens_;
    if (missing <= 0) return 0;
    const qint64 units = missing * 1'000'000 - remainder_;
    return (units + rate_ - 1) / rate_;
}

qint64 slowFloor(qint64 floor, qint64 cap) {
    if (cap <= 0) return floor;
    return std::min({floor, std::max<qint64>(cap / 64, 1), cap});
}

}  // namespace korvex
