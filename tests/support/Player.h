// A main window started the way the program starts it, from a temporary music folder, with the engine
// scripted and the message boxes written down.
#pragma once

#include "Unit1.h"
#include "support/FakeAudio.h"

#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <unistd.h>


// A music folder with the program "in" it: `names` are empty files, created in this order.
struct MusicFolder {
    QTemporaryDir dir;
    QByteArray root;
    explicit MusicFolder(const QByteArrayList &names) : root(QFile::encodeName(dir.path()) + "/") {
        // By the name's bytes, which need not be UTF-8.
        for (const QByteArray &n : names)
            if (const int fd = ::open((root + n).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); fd >= 0) ::close(fd);
    }
    QByteArray exe() const { return root + "qarvel"; }
};

struct Started {
    FakeAudio audio;
    QStringList boxes;
    std::function<bool(QFileDialog &)> openDialog;  // the user's part in the open dialog
    QList<int> sleeps;                              // the waits between entries, in ms, not waited
    std::function<void()> onSleep;
    bool trayNow = false;  // whether the desktop has a notification area now
    std::unique_ptr<TForm1> form;
    bool scanned = false;  // the start-up search had found everything when the constructor returned,
                           // and its first pass over the list had ended
    // `realWaits`: the second between entries passes on a real timer instead of being written down.
    explicit Started(const MusicFolder &folder, const std::function<void(FakeAudio &)> &script = {},
                     bool tray = true, bool statusNotifier = false, bool realWaits = false) {
        Stream = 0;
        ChannelInfo = {};
        trayNow = tray;
        if (script) script(audio);
        TForm1Seams seams{.executablePath = folder.exe(),
                          .errorBox = [this](const QString &text) { boxes << text; },
                          .execOpenDialog = [this](QFileDialog &dialog) { return openDialog ? openDialog(dialog) : false; },
                          .wait = [this](int ms, const std::function<void()> &then) {
                              sleeps << ms;
                              if (onSleep) onSleep();
                              then();
                          },
                          .trayAvailable = [this] { return trayNow; },
                          .statusNotifierTray = [statusNotifier] { return statusNotifier; }};
        if (realWaits) seams.wait = {};
        form = std::make_unique<TForm1>(audio, seams);
        scanned = QTest::qWaitFor([this] { return form->ScanFinished() && !form->PassPending(); }, 60000);
    }
    template <class T> T *child(const char *name) const { return form->findChild<T *>(name); }
    QString panel(int i) const { return form->StatusPanel(i)->text(); }
    // The tray icon's tip as the desktop shows it: as markup, which is how the toolkit's tooltip reads
    // text that looks like it, and how a StatusNotifierItem host reads every tip.
    QString tip() const {
        QTextDocument shown;
        shown.setHtml(form->TrayIcon1->toolTip());
        return shown.toPlainText();
    }
    QString button1() const { return child<QAbstractButton>("BitBtn1")->text(); }
    int image1() const { return TForm1::ImageIndex(child<QAbstractButton>("BitBtn1")); }
    int rows() const { return child<QTableView>("ListView1")->model()->rowCount(); }
    QString cell(int row, int column) const {
        auto *m = child<QTableView>("ListView1")->model();
        return m->data(m->index(row, column)).toString();
    }
    QList<int> selectedRows() const {
        QList<int> rows;
        for (const QModelIndex &i : child<QTableView>("ListView1")->selectionModel()->selectedRows()) rows << i.row();
        return rows;
    }
};

