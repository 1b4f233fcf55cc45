/*
 * Writes and reads the journal of a folder move, and turns what was found on disk into the steps
 * that finish or undo it. Decoding gives nothing unless all four paths hold up. stepsAfter only
 * chooses steps, and whether the destination is there decides between finishing and undoing.
 */
#include "model/game_move.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace korvex {

QByteArray encodeMoveJournal(const MoveJournal& journal) {
    QJsonObject o;
    o.insert(QStringLiteral("from"), journal.from);
    o.insert(QStringLiteral("to"), journal.to);
    o.insert(QStringLiteral("temporary"), journal.temporary);
    o.insert(QStringLiteral("old"), journal.old);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<MoveJournal> decodeMoveJournal(QByteArrayView bytes) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    for (const char* key : {"from", "to", "temporary", "old"})
        if (!o.value(QLatin1String(key)).isString()) return std::nullopt;
    MoveJournal j{o.value(QStringLiteral("from")).toString(), o.value(QStringLiteral("to")).toString(),
                  o.value(QStringLiteral("temporary")).toString(), o.value(QStringLiteral("old")).toString()};
    auto absolute = [](const QString& p) { return p.startsWith(QLatin1Char('/')) && !p.contains(QChar(0)); };
    // Only temporary may be empty; an empty from, to or old fails the leading slash test.
    if (!absolute(j.from) || !absolute(j.to) || !absolute(j.old) || (!j.temporary.isEmpty() && !absolute(j.temporary)))
        return std::nullopt;
    return j;
}

MoveSteps stepsAfter(const MoveFound& found) {
    MoveSteps steps;
    if (found.arrived) {
        steps.setAside = found.gameIsFolder;
        steps.link = !found.linked;
        // A folder set aside by the first step lands at old, so it needs removing even if nothing
        // was there when the launcher looked.
        steps.removeOld = found.oldThere || found.gameIsFolder;
        steps.removeTemporary = found.temporaryThere;  // (a rename leaves none)
    } else {
        steps.removeTemporary = found.temporaryThere;
        // While anything still stands at game/, old is left alone, so putting it back cannot land
        // on an existing game.
        steps.putBack = found.gameMissing && found.oldThere;
    }
    return steps;
}

}  // namespace korvex
