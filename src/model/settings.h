// Values built into the launcher: its version, the game's site and the update
// server's base address (which KORVEX_UPDATE_URL replaces).
#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace korvex {

// Set per executable (see version.cpp); 2 unless the build says otherwise.
extern const qint64 launcherVersion;

// What the signed freshness document names (model/freshness.h): the game,
// and the channel a launcher follows unless told another.
inline const QString gameName = QStringLiteral("Tessaravell");
inline const QString defaultChannel = QStringLiteral("stable");

// Both are resolved once per process, on first use, from any thread.
const QUrl& siteURL();
const QUrl& updateBase();

// The public key that signs update manifests, as written (64 hex characters);
// empty: signing is off. KORVEX_UPDATE_PUBLIC_KEY in the environment, when
// not empty, replaces the built-in one. Resolved once per process, on first use.
const QString& updatePublicKey();

// The public key from an environment value (absent or empty: the built-in one).
QString resolvePublicKey(const std::optional<QString>& environmentValue, const QString& builtIn);

// Resolves the update base from an environment value (absent: the built-in
// default). The value is taken unchanged; it may yield a relative or invalid
// address, which the HTTP client refuses like an unreachable server.
QUrl resolveUpdateBase(const std::optional<QString>& environmentValue);

// Mirrors: the value may name several bases, separated by white space, each
// resolved as above (a value of white space only is one unusable base).
// Any of them may serve any object: objects are named by their digest.
QList<QUrl> resolveUpdateBases(const std::optional<QString>& environmentValue);
const QList<QUrl>& updateBases();

// Appends one path component (or several, separated by "/") with exactly one
// "/" in between, percent-encoding what a path cannot hold.
QUrl joinURL(const QUrl& base, const QString& component);

}  // namespace korvex
