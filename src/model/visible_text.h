// Text from outside (a manifest, a reply header, a path on disk) made safe to
// print on a terminal or into a log: control characters and the bidirectional
// controls, which could move the cursor, retitle the window, write the
// clipboard or reorder what the reader sees, are shown as visible escapes.
#pragma once

#include <QString>
#include <QStringView>

namespace korvex {

// C0 controls and DEL as \xNN ("\x1b"); C1 controls (U+0080 to U+009F) and
// U+202A to U+202E, U+2066 to U+2069 as \uNNNN ("\u202e"); the rest as it is.
QString visibleText(QStringView text);

// The same text with the user and password taken out of every address in it
// ("http://user:secret@host/" becomes "http://host/"): nothing shown or logged
// carries them. A password holding "@" goes whole: the host is what follows
// the last "@" before the address's path.
QString withoutCredentials(const QString& text);

}  // namespace korvex
