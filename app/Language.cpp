/*
 * Makes Brazilian Portuguese the default locale and installs Qt's own translation for it on the
 * running application.
 */
#include "app/Language.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "platform/SupportLog.hpp"

namespace pralo::app {

void speakPortuguese() {
    static bool spoken = false;
    // Without an application object the flag stays false, so a call that comes too early does not
    // use up the one attempt.
    if (spoken || QCoreApplication::instance() == nullptr) return;
    spoken = true;
    const QLocale portuguese(QLocale::Portuguese, QLocale::Brazil);
    QLocale::setDefault(portuguese);
    // Lives as long as the program: the application only keeps a pointer to it.
    static QTranslator qtTexts;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (qtTexts.load(QStringLiteral("qtbase_pt_BR"), folder) &&
        QCoreApplication::installTranslator(&qtTexts))
        return;
    supportLog::warn("Qt's Portuguese texts (qtbase_pt_BR.qm) not found in " +
                     folder.toStdString() + ": its dialogs show English");
}

}  // namespace pralo::app
