/*
 * Tries the bundle's folder, then Qt's own, and installs the first Russian qtbase translation that
 * loads; with neither, Qt's texts stay untranslated.
 */
#include "app/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace korvex {

void installRussianTranslations(QCoreApplication& app) {
    const QString bundled = QCoreApplication::applicationDirPath() + QStringLiteral("/../translations");
    for (const QString& folder : {bundled, QLibraryInfo::path(QLibraryInfo::TranslationsPath)}) {
        auto* translator = new QTranslator(&app);
        if (translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                             folder)) {
            // Qt keeps only the pointer, so the translator is a child of the application and lives
            // as long.
            QCoreApplication::installTranslator(translator);
            return;
        }
        delete translator;
    }
}

}  // namespace korvex
