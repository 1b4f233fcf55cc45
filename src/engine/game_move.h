// Moving the game folder to a folder the player chose, as a new folder
// "Tessaravell" there: a rename on the same file system; on another, a copy
// made under a temporary name, flushed and read back against what was read,
// then given its name. Only then does the data folder's game/ become a link
// to it (the link a moved game folder is followed through) and the old folder
// go. A journal in the data folder says what is under way, so that a
// launcher cut off mid-move finishes it (the copy had arrived) or undoes it
// (it had not) at its next start: nothing is lost either way.
#pragma once

#include "engine/progress.h"
#include "host/error.h"
#include "model/layout.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace korvex {

// Why a move was not made, or did not arrive (the game stays where it was).
enum class MoveProblem {
    noGame,       // no game folder to move
    notAFolder,   // what was chosen is no folder
    sameFolder,   // the game is there already
    insideGame,   // the chosen folder is inside the game folder
    launchersOwn, // the chosen folder is one the launcher sweeps (engine/game_place.h)
    taken,        // something already stands where the game would go
    gameRunning,  // the game runs from it
    noRoom,       // the other disk has too little room
    copyDiffers,  // the copy read back is not what was read
    failed,       // a system call failed: `error`
};
struct MoveRefusal {
    MoveProblem problem;
    QString path;
    qint64 need = 0;
    qint64 free = 0;
    std::optional<Error> error;
};

// What a move shows while it works: the copy's bytes, then the check's.
struct MoveHeard {
    std::function<void(qint64 done, qint64 total)> copying;
    std::function<void(qint64 done, qint64 total)> checking;
};

// Moves the game folder (with `app`'s bundle in it) into `into`; the new
// place on success. `heard` is told from another thread; `stop` ends the
// copy, undone.
QCoro::Task<std::pair<std::optional<MoveRefusal>, QString>> moveGame(DataLayout layout, QString into, QString app,
                                                                      MoveHeard heard, std::shared_ptr<std::atomic<bool>> stop);

// Finishes or undoes what a move cut short left (nothing when none was).
QCoro::Task<> finishInterruptedMove(DataLayout layout);

}  // namespace korvex
