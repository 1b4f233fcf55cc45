/*
 * Checks the bundle's icon and builds the menu entry in memory before it touches the data folder.
 * The icon's own header picks the size folder it is stored under. Both files go through one
 * helper, and a thrown Error comes back to the caller as text.
 */
#include "app/desktop_integration.h"

#include "engine/texts.h"

#include "host/error.h"
#include "host/files.h"
#include "model/desktop_entry.h"
#include "model/layout.h"

namespace korvex {
namespace {

const QString iconName = QStringLiteral("korvex");
constexpr qint64 maxIconBytes = 4 << 20;

// The hicolor size folder of a PNG ("64x64"), from its header; nothing for
// bytes that are not a PNG image.
std::optional<QString> pngSizeFolder(const QByteArray& png) {
    // Signature, chunk length, IHDR tag, width and height fill exactly 24 bytes, so the reads at
    // 16 and 20 stay in bounds.
    if (png.size() < 24 || !png.startsWith("\x89PNG\r\n\x1a\n") || png.mid(12, 4) != "IHDR") return std::nullopt;
    auto at = [&](int i) {
        quint32 v = 0;
        // Big-endian: bytes 0, 0, 1, 0 give 256. Without the cast, a byte of 0x80 or more could
        // sign-extend over the higher bits.
        for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(png[i + k]);
        return v;
    };
    const quint32 w = at(16), h = at(20);
    if (w == 0 || h == 0 || w > 4096 || h > 4096) return std::nullopt;
    return QStringLiteral("%1x%2").arg(w).arg(h);
}

// Writes the file unless it already holds exactly these bytes.
void writeIfChanged(const QString& path, const QByteArray& bytes) {
    // An empty size equals no number, so it leads to a write, as does a failed read below.
    if (host::regularFileSize(path) == bytes.size()) {
        try {
            if (host::readWholeFile(path) == bytes) return;
        } catch (const Error&) {
        }
    }
    host::createFolder(path.left(path.lastIndexOf(u'/')));
    host::writeFileAtomically(path, bytes);
}

}  // namespace

std::optional<QString> integrateWithDesktop(const QString& bundle, const QString& dataHome) {
    try {
        const QString iconSource = joinPath(bundle, iconName + QStringLiteral(".png"));
        const std::optional<qint64> iconSize = host::regularFileSize(iconSource);
        // Checked before the read, so an oversized file is not loaded.
        if (!iconSize || *iconSize > maxIconBytes) return texts::noIcon(iconSource);
        const QByteArray icon = host::readWholeFile(iconSource);
        const std::optional<QString> sizeFolder = pngSizeFolder(icon);
        if (!sizeFolder) return texts::iconNotPng(iconSource);
        const std::optional<QString> entry =
            desktopEntry(joinPath(bundle, QStringLiteral("AppRun")), iconName, texts::desktopName, texts::desktopComment);
        if (!entry) return texts::launcherPathNotInEntry(bundle);

        // Icon first: if its write throws, the entry stays untouched.
        writeIfChanged(joinPath(dataHome, QStringLiteral("icons/hicolor/%1/apps/%2.png").arg(*sizeFolder, iconName)), icon);
        writeIfChanged(joinPath(dataHome, desktopEntryPath), entry->toUtf8());
        return std::nullopt;
    } catch (const Error& e) {
        return texts::describe(e);
    }
}

}  // namespace korvex
