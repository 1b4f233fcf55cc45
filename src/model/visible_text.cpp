#include "model/visible_text.h"

#include <QRegularExpression>

namespace korvex {
namespace {

bool bidiControl(char16_t u) { return (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069); }

}  // namespace

QString visibleText(QStringView text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // Halves of a surrogate pair match neither test, so characters beyond U+FFFF come through
        // whole.
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f)
            out += QStringLiteral("\\x%1").arg(static_cast<int>(u), 2, 16, QLatin1Char('0'));
        else if ((u >= 0x80 && u <= 0x9f) || bidiControl(u))
            out += QStringLiteral("\\u%1").arg(static_cast<int>(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString withoutCredentials(const QString& text) {
    if (!text.contains(QLatin1Char('@'))) return text;
    // The scheme, then everything up to the last "@" before the authority ends.
    static const QRegularExpression userInfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/?#\\s]*@"));
    return QString(text).replace(userInfo, QStringLiteral("\\1"));
}

}  // namespace korvex
