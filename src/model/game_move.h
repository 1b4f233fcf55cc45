// Moving the game folder, as data: the journal a move keeps in the data
// folder while it works, and what a launcher does with one it finds (a move
// that was cut short), decided from what is on disk. No I/O here.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace korvex {

// A move under way. `from`: the game folder's real path before it; `to`:
// where it goes (made only by the last rename, whole and checked, so that
// its presence means the move arrived); `temporary`: the copy while it is
// made (another disk; empty for a rename); `old`: where the game folder is
// set aside once `to` arrived (the data folder's game/ itself, renamed
// beside it; or `from`, when game/ was a link to it).
struct MoveJournal {
    QString from;
    QString to;
    QString temporary;
    QString old;
};

QByteArray encodeMoveJournal(const MoveJournal& journal);
// Nothing for bytes that are not a journal of this form with absolute paths.
std::optional<MoveJournal> decodeMoveJournal(QByteArrayView bytes);

// What a launcher finds of a journal's move.
struct MoveFound {
    bool arrived = false;         // `to` is there
    bool linked = false;          // game/ is a link to `to`
    bool gameIsFolder = false;    // game/ is a real folder (the game, not yet set aside)
    bool gameMissing = false;     // nothing at game/
    bool oldThere = false;        // something at `old`
    bool temporaryThere = false;  // something at `temporary`
};

// What it does, in this order: set game/ aside to `old`, make game/ a link
// to `to`, remove `old`, remove the unfinished copy, put `old` back at game/.
struct MoveSteps {
    bool setAside = false;
    bool link = false;
    bool removeOld = false;
    bool removeTemporary = false;
    bool putBack = false;
    bool operator==(const MoveSteps&) const = default;
};

// A move that arrived is finished (the copy is whole and checked); one that
// did not is undone: its copy goes and the game stays where it was.
MoveSteps stepsAfter(const MoveFound& found);

}  // namespace korvex
