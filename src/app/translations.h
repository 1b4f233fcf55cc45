// Qt's own texts (network and file errors among them) in Russian, whatever the
// system's locale: the player reads Russian everywhere else too.
#pragma once

class QCoreApplication;

namespace korvex {

// Loads Qt's Russian translations: those carried in the launcher's bundle
// (usr/translations beside usr/bin), else the system's.
void installRussianTranslations(QCoreApplication& app);

}  // namespace korvex
