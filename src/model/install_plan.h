// How the staged files go into the bundle, worked out from the list alone
// (restic's PlanPrune is the pattern): the folders to make, the entries that
// take a copy of a staged file and those that take the staged file itself
// (the last entry of each digest: a staged file is never reused by a later
// run), the moves grouped into runs of one folder each, and what the flush
// waits for. Pure; host/placing.h carries it out.
#pragma once

#include "model/manifest.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace korvex {

struct Placing {
    QString path;  // in the bundle
    QString h;     // the staged file's name
    bool executable = false;
};

struct InstallPlan {
    QStringList folders;     // each folder once, in the order first needed ("" the bundle's own)
    QList<Placing> copies;   // before any move: each takes a copy of a staged file a later entry moves
    // Moves in runs of one folder each: a thread takes a run at a time, so a
    // folder's lock is rarely wanted by two.
    QList<QList<Placing>> moves;
    QStringList written;     // the paths whose data the flush waits for
};

InstallPlan planInstall(const QList<ManifestFile>& toFetch);

// "a/b/c" -> "a/b"; "c" -> "".
QString folderOfPath(const QString& path);

}  // namespace korvex
