/*
 * Gives Qt's own texts and the file dialog's columns in Chinese. One function sets the default
 * locale and installs Qt's translation; the other lays a proxy over a file dialog's model that
 * rewrites the type and date cells.
 */
#include "Translations.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool installChineseToolkitTexts() {
    // Set first and kept even if no translation is found below.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    // Debian keeps Qt's translations where Qt says; a package for another system may put them in a
    // folder translations/ beside the program.
    auto *translator = new QTranslator(QCoreApplication::instance());
    const QString name = QStringLiteral("qtbase_zh_CN");
    const bool loaded = translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
                        translator->load(name, QCoreApplication::applicationDirPath() + QStringLiteral("/translations"));
    if (!loaded) {
        // The application owns the translator and would otherwise keep the useless one until it
        // ends.
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

namespace {

class ChineseFileColumns : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex &index, int role) const override {
        const auto *files = qobject_cast<const QFileSystemModel *>(sourceModel());
        if (files && role == Qt::DisplayRole) {
            // The index belongs to this proxy; the file model understands only its own, so it is
            // mapped first.
            const QModelIndex source = mapToSource(index);
            // Column 2 is the file model's type and column 3 its date. Files keep the model's own
            // type text.
            if (index.column() == 2 && files->isDir(source)) return QStringLiteral("文件夹");
            if (index.column() == 3)
                return QLocale(QLocale::Chinese, QLocale::China).toString(files->lastModified(source), QLocale::ShortFormat);
        }
        return QIdentityProxyModel::data(index, role);
    }
};

}  // namespace

// The dialog is the proxy's parent and frees it; setProxyModel alone takes no ownership.
void showFileColumnsInChinese(QFileDialog *dialog) { dialog->setProxyModel(new ChineseFileColumns(dialog)); }
