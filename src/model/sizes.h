// Byte counts added without wrapping. Sizes come from manifests and records a
// server or the disk can make up: a sum past the signed 64-bit range is
// refused, never carried on as a negative number.
#pragma once

#include <QtGlobal>

namespace korvex {

// sum += value; false, and the sum no longer meaningful, when it does not fit.
[[nodiscard]] inline bool addSize(qint64& sum, qint64 value) { return !__builtin_add_overflow(sum, value, &sum); }

}  // namespace korvex
