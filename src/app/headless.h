// One update run without a window, for dedicated servers and scripts: prints
// each new status and detail line, draws a progress bar on a terminal, and
// exits by the phase the run ended in.
#pragma once

#include <QString>
#include <QStringList>

namespace korvex {

class Updater;

// Runs the update (after checking every installed file, with `verify`; and,
// with `play`, the game) to its end; returns the exit code: 0 ready, 2
// offline, 1 failed (or a failed start of the game). After a self-update the
// new launcher replaces this process, given `arguments`.
int runHeadless(Updater& updater, bool play, bool verify, const QStringList& arguments);
// Moves the game folder into `into` (engine/game_move.h), its figures as a
// run's; 0 when it arrived, 1 when not (the game stays where it was).
int moveHeadless(Updater& updater, const QString& into);

}  // namespace korvex
