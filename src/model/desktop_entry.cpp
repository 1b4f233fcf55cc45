/*
 * Builds the text of a menu entry, and gives nothing at all when the program's path cannot be
 * quoted into its Exec line.
 */
#include "model/desktop_entry.h"

namespace korvex {

std::optional<QString> desktopExec(const QString& program) {
    // Inside double quotes, ", `, $ and \ take a backslash; the value as a
    // whole then doubles every backslash, and % is written %%.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : program) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::ReplacementCharacter || c.isSurrogate())
            return std::nullopt;
        // Both escaping layers are applied here at once: a quote in the path comes out as \\" and
        // a single backslash as four of them.
        if (c == u'"' || c == u'`' || c == u'$') quoted += QStringLiteral("\\\\");
        if (c == u'\\') quoted += QStringLiteral("\\\\\\");
        if (c == u'%') quoted += u'%';
        quoted += c;
    }
    if (program.isEmpty()) return std::nullopt;
    return quoted + u'"';
}

std::optional<QString> desktopEntry(const QString& appRun, const QString& icon, const QString& nameRu, const QString& commentRu) {
    const std::optional<QString> exec = desktopExec(appRun);
    if (!exec) return std::nullopt;
    // All four values go in through one multi-argument arg() call, which does not rescan what it
    // inserts, so a %% or %1 inside the quoted path stays as it is.
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Tessaravell\n"
               "Name[ru]=%3\n"
               "Comment=Launcher and updater of Tessaravell\n"
               "Comment[ru]=%4\n"
               "Exec=%1\n"
               "Icon=%2\n"
               "Categories=Game;\n"
               "Terminal=false\n")
        .arg(*exec, icon, nameRu, commentRu);
}

}  // namespace korvex
