// A folder the player may have moved elsewhere and left a link to (the game
// on another disk): resolved once through the links that lead to it, checked
// to be a real folder of this user's, and held open while work goes on
// beneath it. Paths beneath it are reached through the descriptor
// (/proc/self/fd/N/.), so a link or folder swapped in on the way meanwhile
// changes nothing; messages name it by its real path.
#pragma once

#include "host/descriptor.h"

#include <QString>

#include <memory>
#include <optional>
#include <sys/types.h>

namespace korvex::host {

// Why a folder cannot be worked in.
enum class FolderProblem {
    dangling,       // a link to nothing (a disk not mounted, say)
    notFolder,      // a link to something else than a folder, or such a thing itself
    othersFolder,   // a folder of another user's
    unreadable,     // it cannot be opened
    othersCanWrite, // a folder others may write into (a work area must be the player's alone)
    launchersOwn,   // a folder the launcher sweeps or removes (staging/, objects/, a work area), or one inside it
};

class HeldFolder {
public:
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // The folder at `path`, following the links that lead there. Nothing
    // when there is nothing at `path` itself (it is then made as a real
    // folder, later, by whoever needs it); `problem` says why when the
    // folder cannot be worked in.
    struct Resolved {
        std::shared_ptr<HeldFolder> folder;
        std::optional<FolderProblem> problem;
        QString target;  // where a link at `path` leads
    };
    static Resolved resolve(const QString& path);

    // The folder `name` in `parent` as a work area of this user's alone:
    // made (mode 0700) when missing; a link or anything else but a folder
    // there is removed, never followed; a folder of another user's, or one
    // that others may write into, is refused (`problem` says which, `target`
    // names it). Held open from then on, and removed by removeWorkArea().
    static Resolved workArea(const HeldFolder& parent, const QString& name);
    // The work area's entry goes, when it is empty and still this folder.
    void removeWorkArea() const;

    // For system calls: a path through the descriptor (or the real path
    // where /proc is not there).
    const QString& path() const { return path_; }
    // For people: where it really is.
    const QString& realPath() const { return real_; }
    dev_t device() const { return device_; }

private:
    HeldFolder() = default;
    FileDescriptor fd_;
    FileDescriptor parent_;  // a work area's: where its entry is
    QByteArray name_;
    QString path_;
    QString real_;
    dev_t device_ = 0;
};

// The same path as people should read it: a path through a held folder's
// descriptor is named by the folder's real path.
QString shownPath(const QString& path);

}  // namespace korvex::host
