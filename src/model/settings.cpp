/*
 * Works out the launcher's addresses and its manifest key from built-in values and the
 * environment. The resolve functions depend on their arguments and the built-in values alone, and
 * the accessors without parameters read the environment, pass it through them and keep the answer
 * in a function-local static. A change to the environment after the first call therefore has no
 * effect, and the references handed out stay valid while the program runs.
 */
#include "model/settings.h"

#include <QRegularExpression>
#include <QtGlobal>

namespace korvex {
namespace {

QString defaultAddress(const char* path) {
    return QStringLiteral("https://") + QStringLiteral(KORVEX_WEB_HOST) + QLatin1StringView(path);
}

}  // namespace

QString resolvePublicKey(const std::optional<QString>& environmentValue, const QString& builtIn) {
    // An empty value counts as unset: a variable left blank must not turn
    // signing off in a launcher built with a key.
    return environmentValue && !environmentValue->isEmpty() ? *environmentValue : builtIn;
}

QUrl resolveUpdateBase(const std::optional<QString>& environmentValue) {
    // Only an absent value selects the default here. An empty one is taken as it is and gives an
    // empty address, unlike the key above, where empty counts as unset.
    const QString text = environmentValue ? *environmentValue : defaultAddress("/korvex/update/");
    return QUrl(text, QUrl::StrictMode);
}

QList<QUrl> resolveUpdateBases(const std::optional<QString>& environmentValue) {
    if (!environmentValue) return {resolveUpdateBase(std::nullopt)};
    QList<QUrl> bases;
    for (const QString& text : environmentValue->split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        bases.append(resolveUpdateBase(text));
    // An empty or blank value splits into nothing, so the whole text becomes the single entry. The
    // list is thus never empty, which updateBase() relies on when it takes the first.
    if (bases.isEmpty()) bases.append(resolveUpdateBase(*environmentValue));
    return bases;
}

const QUrl& siteURL() {
    static const QUrl url(defaultAddress("/korvex/"));
    return url;
}

const QList<QUrl>& updateBases() {
    static const QList<QUrl> bases = [] {
        std::optional<QString> value;
        if (qEnvironmentVariableIsSet("KORVEX_UPDATE_URL"))
            value = qEnvironmentVariable("KORVEX_UPDATE_URL");
        return resolveUpdateBases(value);
    }();
    return bases;
}

const QUrl& updateBase() { return updateBases().constFirst(); }

const QString& updatePublicKey() {
    static const QString key = [] {
        std::optional<QString> value;
        if (qEnvironmentVariableIsSet("KORVEX_UPDATE_PUBLIC_KEY")) value = qEnvironmentVariable("KORVEX_UPDATE_PUBLIC_KEY");
        return resolvePublicKey(value, QStringLiteral(KORVEX_UPDATE_PUBLIC_KEY));
    }();
    return key;
}

QUrl joinURL(const QUrl& base, const QString& component) {
    QUrl url = base;
    // The path is decoded, extended and then encoded again as a whole, so `component` must be
    // plain text: a "%" in it stands for itself and becomes "%25". A query on the base is kept.
    QString path = base.path(QUrl::FullyDecoded);
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    path += component;
    url.setPath(path, QUrl::DecodedMode);
    return url;
}

}  // namespace korvex
