#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool installChineseToolkitTexts() {
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    // Debian keeps Qt's translations where Qt says; a package for another system may put them in a
    // folder translations/ beside the program.
    auto *translator = new QTranslator(QCoreApplication::instance());
    const QString name = QStringLiteral("qtbase_zh_CN");
    const bool loaded = translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
                        translator->load(name, QCoreApplication::applicationDirPath() + QStringLiteral("/translations"));
    if (!loaded) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}
