// The transport commands, the progress display, seeking and the automatic advance, with the engine
// scripted; timer handlers are called directly where timing must be exact.
#include "PlaylistModel.h"
#include "Translations.h"
#include "Unit3.h"
#include "support/Player.h"

#include <QAbstractProxyModel>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>
#include <QFileSystemModel>
#include <QSlider>
#include <QLineEdit>
#include <QScopeGuard>
#include <QStyleOptionSlider>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

namespace {

QWidget *focused(const Started &s) { return s.form->focusWidget(); }

// How the engine's log names entry `i` of the playlist, which is in the folder's listing order.
QString created(const Started &s, int i) { return "Create(" + fileNameOf(s.form->FileList->at(i)) + ")"; }


// Where a part of the slider (its groove, its handle) is drawn now.
QRect sliderPart(QSlider *bar, QStyle::SubControl part) {
    QStyleOptionSlider o;
    o.initFrom(bar);
    o.orientation = bar->orientation();
    o.minimum = bar->minimum(), o.maximum = bar->maximum(), o.sliderPosition = bar->value();
    o.tickPosition = bar->tickPosition();
    return bar->style()->subControlRect(QStyle::CC_Slider, &o, part, bar);
}

}  // namespace

class TestTransport : public QObject {
    Q_OBJECT
private slots:
    void playPauseToggles() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder);
        s.audio.take();
        s.form->BitBtn1Click();  // playing -> paused
        QVERIFY(!s.form->IsPlaying);
        QCOMPARE(s.button1(), QString("播放"));
        QCOMPARE(s.image1(), 0);
        QCOMPARE(s.panel(1), QString("暂停播放"));
        QCOMPARE(focused(s), s.child<QWidget>("ListView1"));
        s.form->BitBtn1Click();  // paused -> playing, where it was: no restart, no reopening
        QVERIFY(s.form->IsPlaying);
        QCOMPARE(s.button1(), QString("暂停"));
        QCOMPARE(s.image1(), 6);
        QCOMPARE(s.panel(1), QString("正在播放：【1/2】"));
        QCOMPARE(s.audio.take(), (QStringList{"Pause(100)", "Play(100)"}));

        s.form->BitBtn4Click();  // stopped -> playing the same stream, again without restart
        QCOMPARE(s.panel(1), QString("停止播放"));
        QVERIFY(!s.form->IsPlaying);
        s.form->BitBtn1Click();
        QVERIFY(s.form->IsPlaying);
        QCOMPARE(s.audio.take(), (QStringList{"Stop(100)", "Play(100)"}));
    }

    // The selected row is where stepping counts from; resuming still plays the loaded entry.
    void selectionThenSteps() {
        MusicFolder folder({"a.mp3", "b.mp3", "c.mp3", "d.mp3"});
        Started s(folder);
        s.form->BitBtn1Click();  // pause entry 1
        s.child<QTableView>("ListView1")->selectRow(2);
        s.audio.take();
        s.form->BitBtn1Click();
        QCOMPARE(s.audio.take(), QStringList{"Play(100)"});
        QCOMPARE(s.panel(1), QString("正在播放：【3/4】"));  // numbers the selected row

        s.form->BitBtn3Click();
        QCOMPARE(s.form->CurrentIndex, 3);
        QCOMPARE(s.audio.calls.filter("Create"), QStringList{created(s, 3)});
        s.child<QTableView>("ListView1")->selectRow(1);
        s.form->BitBtn2Click();
        QCOMPARE(s.form->CurrentIndex, 0);
        QCOMPARE(s.selectedRows(), QList<int>{0});
        QCOMPARE(focused(s), s.child<QWidget>("ListView1"));
    }

    void doubleClickRestarts() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder);
        s.audio.take();
        s.form->ListView1DblClick();
        QCOMPARE(s.audio.take(), (QStringList{"Free(100)", created(s, 0), "GetInfo(101)", "GetLength(101)", "Play(101)"}));
        QVERIFY(s.form->IsPlaying);
    }

    // Through the real view: a double-click on a row plays that row, one below the rows plays the
    // entry at CurrentIndex; the right button does nothing.
    void doubleClickOnTheList() {
        MusicFolder folder({"a.mp3", "b.mp3", "c.mp3"});
        Started s(folder);
        s.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(s.form.get()));
        auto *view = s.child<QTableView>("ListView1");
        const QPoint row1 = view->visualRect(view->model()->index(1, 1)).center();
        const QPoint below(row1.x(), view->viewport()->height() - 5);
        QVERIFY(!view->indexAt(below).isValid());

        s.audio.take();
        QTest::mouseDClick(view->viewport(), Qt::RightButton, {}, row1);
        QVERIFY(s.audio.calls.filter("Create").isEmpty());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row1);
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, row1);
        QCOMPARE(s.audio.take().filter("Create"), QStringList{created(s, 1)});
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, below);
        QCOMPARE(s.audio.take().filter("Create"), QStringList{created(s, 1)});
    }

    void emptyList() {
        MusicFolder folder({});
        Started s(folder);
        auto *stop = s.child<QWidget>("BitBtn4");
        stop->setFocus();
        s.form->BitBtn1Click();  // nothing at all, not even the focus
        QVERIFY(!s.form->IsPlaying);
        QCOMPARE(focused(s), stop);
        s.form->ListView1DblClick();
        QCOMPARE(s.audio.calls, (QStringList{"GetVersion", "Init"}));
        s.form->BitBtn3Click();  // nothing but the focus
        QCOMPARE(focused(s), s.child<QWidget>("ListView1"));
        stop->setFocus();
        s.form->BitBtn2Click();
        QCOMPARE(focused(s), s.child<QWidget>("ListView1"));
        s.form->BitBtn4Click();
        QCOMPARE(s.panel(1), QString("停止播放"));
        QCOMPARE(s.audio.calls, (QStringList{"GetVersion", "Init", "Stop(0)"}));
    }

    void openDialogIsPrepared() {
        MusicFolder folder({"a.mp3", "B.FLAC", "notes.txt"});
        Started s(folder);
        QFileDialog *shown = nullptr;
        QString preselected;
        QStringList visible, folderRow;
        QVERIFY(QDir(QFile::decodeName(folder.root)).mkdir("sub"));
        s.openDialog = [&](QFileDialog &dialog) {
            shown = &dialog;
            preselected = dialog.selectedNameFilter();
            // What the list shows under each filter: the masks as the user reads them, any case.
            auto *files = dialog.findChild<QFileSystemModel *>();
            for (const QString &filter : dialog.nameFilters()) {
                dialog.selectNameFilter(filter);
                emit dialog.filterSelected(filter);
                dialog.setDirectory(QFile::decodeName(folder.root));
                const QModelIndex root = files->index(QFile::decodeName(folder.root));
                (void)QTest::qWaitFor([&] { return files->rowCount(root) > 0; }, 5000);
                QTest::qWait(100);  // the model applies a new filter on its next pass
                QStringList names;
                for (int r = 0; r < files->rowCount(root); ++r) {
                    const QModelIndex i = files->index(r, 0, root);
                    if (files->flags(i) & Qt::ItemIsEnabled) names << i.data().toString();
                }
                names.sort();
                visible << names.join(",");
            }
            // A folder's row as the dialog shows it: its type and date in Chinese, whatever the system's
            // language (the tests run under C).
            auto *view = dialog.findChild<QAbstractItemView *>("treeView");
            auto *proxy = view ? qobject_cast<QAbstractProxyModel *>(view->model()) : nullptr;
            const QModelIndex sub = files->index(QFile::decodeName(folder.root + "sub"));
            if (view && sub.isValid()) {
                const QModelIndex row = proxy ? proxy->mapFromSource(sub) : sub;
                folderRow << row.siblingAtColumn(2).data().toString()
                          << row.siblingAtColumn(3).data().toString();
                folderRow << QLocale(QLocale::Chinese, QLocale::China).toString(files->lastModified(sub), QLocale::ShortFormat);
            }
            return false;
        };
        s.form->BitBtn5Click();
        QVERIFY(shown);
        QCOMPARE(shown->windowTitle(), QString("打开音频文件"));
        QCOMPARE(shown->nameFilters(), (QStringList{"音频文件(*.mp3;*.flac;*.ape;*.wav;*.wma)", "所有文件(*.*)"}));
        QCOMPARE(preselected, QString("音频文件(*.mp3;*.flac;*.ape;*.wav;*.wma)"));
        QCOMPARE(shown->fileMode(), QFileDialog::AnyFile);
        QCOMPARE(visible, (QStringList{"B.FLAC,a.mp3,sub", "B.FLAC,a.mp3,notes.txt,sub"}));
        QCOMPARE(folderRow.size(), 3);
        QCOMPARE(folderRow[0], QString("文件夹"));
        QCOMPARE(folderRow[1], folderRow[2]);
    }

    void openCancelledChangesNothing() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder);
        s.audio.take();
        s.openDialog = [](QFileDialog &) { return false; };
        s.form->BitBtn5Click();
        QVERIFY(s.audio.calls.isEmpty());
        QCOMPARE(s.form->FileList->size(), 2);
        QVERIFY(s.form->IsPlaying);
    }

    // The chosen file replaces the playlist and plays; its path reaches the engine byte for byte.
    void openConfirmed() {
        MusicFolder folder({"a.mp3", "b.mp3"}), elsewhere({"歌曲 一.wma"});
        Started s(folder);
        const QByteArray chosen = elsewhere.root + "歌曲 一.wma";
        QByteArrayList created;
        s.audio.create = [&](const QByteArray &path) { return created << path, HSTREAM(300); };
        s.child<QTableView>("ListView1")->selectRow(1);
        s.audio.take();
        s.openDialog = [&](QFileDialog &dialog) {
            dialog.selectFile(QFile::decodeName(chosen));
            return true;
        };
        s.form->BitBtn5Click();
        QCOMPARE(created, QByteArrayList{chosen});
        QCOMPARE(s.form->FileList->toList(), QByteArrayList{chosen});
        QCOMPARE(s.form->CurrentFile, chosen);
        QCOMPARE(s.audio.calls.first(), QString("Stop(100)"));
        QCOMPARE(s.audio.calls.last(), QString("Play(300)"));
        QCOMPARE(s.rows(), 1);
        QCOMPARE(s.cell(0, 0), QString("1"));
        QCOMPARE(s.cell(0, 1), QString("歌曲 一.wma"));
        QCOMPARE(s.selectedRows(), QList<int>{0});
        QCOMPARE(s.form->CurrentIndex, 0);
        QCOMPARE(s.panel(1), QString("正在播放：【1/1】"));
        QCOMPARE(s.form->windowTitle(), QString("Qarvel媒体播放器 - 歌曲 一.wma"));
        QCOMPARE(focused(s), s.child<QWidget>("ListView1"));
    }

    void clockText() {
        QCOMPARE(TForm1::ClockText(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9))), QString("2024年03月05日 14:07:09"));
        QCOMPARE(TForm1::ClockText(QDateTime(QDate(999, 12, 31), QTime(0, 0, 0))), QString("0999年12月31日 00:00:00"));
        MusicFolder folder({});
        Started s(folder);
        QCOMPARE(s.panel(0), QString());  // until the first tick
        s.form->Timer1Timer();
        QVERIFY(QRegularExpression("^\\d{4}年\\d\\d月\\d\\d日 \\d\\d:\\d\\d:\\d\\d$").match(s.panel(0)).hasMatch());
    }

    void progressFollowsThePlayingStream() {
        MusicFolder folder({"a.mp3"});
        Started s(folder, [](FakeAudio &a) { a.lengthSeconds[100] = 185.9; });
        s.form->show();  // what a hidden window would draw waits until it shows
        auto *bar = s.child<QSlider>("TrackBar1");
        auto *elapsed = s.child<QLabel>("Label2");
        s.audio.positionSeconds[100] = 65.99;
        s.form->Timer2Timer();
        QCOMPARE(s.form->PositionSecs, 65);
        QCOMPARE(elapsed->text(), QString("00:01:05"));
        QCOMPARE(bar->value(), 65);

        s.form->PauseTrack();  // only while the engine reports playing
        s.audio.positionSeconds[100] = 90;
        s.form->Timer2Timer();
        QCOMPARE(s.form->PositionSecs, 65);
        QCOMPARE(elapsed->text(), QString("00:01:05"));
    }

    // A release of any button over the slider seeks, in any state; keys and the wheel move it without
    // seeking, and the next progress update puts it back.
    void seeking() {
        MusicFolder folder({"a.mp3"});
        Started s(folder, [](FakeAudio &a) { a.lengthSeconds[100] = 185.9; });
        s.form->show();  // what a hidden window would draw waits until it shows
        auto *bar = s.child<QSlider>("TrackBar1");
        auto *elapsed = s.child<QLabel>("Label2");
        s.form->BitBtn1Click();  // paused
        s.audio.take();
        bar->setValue(120);
        QTest::mouseRelease(bar, Qt::RightButton);
        QCOMPARE(s.form->PositionSecs, 120);
        QCOMPARE(s.audio.take(), QStringList{QString("SetPosition(100,%1)").arg(qulonglong(120 * FakeAudio::kBytesPerSecond))});
        QCOMPARE(elapsed->text(), QString("00:00:00"));  // until playback resumes

        s.form->BitBtn1Click();  // playing
        s.audio.take();
        QTest::keyClick(bar, Qt::Key_Right);
        QTest::keyClick(bar, Qt::Key_PageUp);
        QWheelEvent wheel(QPointF(5, 5), bar->mapToGlobal(QPointF(5, 5)), {}, {0, 120}, Qt::NoButton, {},
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(bar, &wheel);
        QVERIFY(bar->value() != 120);
        QVERIFY(s.audio.calls.filter("SetPosition").isEmpty());
        s.audio.positionSeconds[100] = 121.5;
        s.form->Timer2Timer();
        QCOMPARE(bar->value(), 121);
        QCOMPARE(elapsed->text(), QString("00:02:01"));

        bar->setValue(bar->maximum());  // at the right end the next tick advances
        QTest::mouseRelease(bar, Qt::LeftButton);
        QCOMPARE(s.form->PositionSecs, s.form->LengthSecs);
        s.form->Timer3Timer();
        QCOMPARE(s.sleeps, QList<int>{1000});
    }

    // A click in the groove beside the handle moves the song 2 s that way, as the slider of the
    // original toolkit steps; the arrow keys move it by 1 s.
    void clickInTheGrooveStepsTwoSeconds() {
        MusicFolder folder({"a.mp3"});
        Started s(folder, [](FakeAudio &a) { a.lengthSeconds[100] = 600; });
        auto *bar = s.child<QSlider>("TrackBar1");
        s.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(s.form.get()));
        s.audio.positionSeconds[100] = 100;
        s.form->Timer2Timer();
        s.audio.take();
        const QRect groove = sliderPart(bar, QStyle::SC_SliderGroove);
        const QPoint right(groove.right() - 3, groove.center().y());
        QTest::mousePress(bar, Qt::LeftButton, {}, right);
        QTest::mouseRelease(bar, Qt::LeftButton, {}, right);
        QCOMPARE(s.audio.calls.filter("SetPosition"),
                 QStringList{QString("SetPosition(100,%1)").arg(qulonglong(102 * FakeAudio::kBytesPerSecond))});
        QTest::keyClick(bar, Qt::Key_Left);
        QCOMPARE(bar->value(), 101);
    }

    // A drag held across a progress update: the update leaves the slider where the hand has it, and
    // the release seeks there.
    void dragHeldOverAnUpdate() {
        MusicFolder folder({"a.mp3"});
        Started s(folder, [](FakeAudio &a) { a.lengthSeconds[100] = 600; });
        auto *bar = s.child<QSlider>("TrackBar1");
        s.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(s.form.get()));
        const QPoint grip = sliderPart(bar, QStyle::SC_SliderHandle).center();
        s.audio.take();
        QTest::mousePress(bar, Qt::LeftButton, {}, grip);
        QTest::mouseMove(bar, QPoint(bar->width() / 2, grip.y()));
        const int held = bar->value();
        QVERIFY(held > 200);
        s.audio.positionSeconds[100] = 3;
        s.form->Timer2Timer();
        QCOMPARE(bar->value(), held);
        QCOMPARE(s.child<QLabel>("Label2")->text(), QString("00:00:03"));  // the time still follows
        QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, grip.y()));
        QCOMPARE(s.form->PositionSecs, held);
        QCOMPARE(s.audio.calls.filter("SetPosition"),
                 QStringList{QString("SetPosition(100,%1)").arg(qulonglong(held * FakeAudio::kBytesPerSecond))});
    }

    // The six buttons through real clicks on the built window: each reaches its handler through the
    // connection the window definition makes.
    void buttonsAnswerClicks() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder);
        TForm3 form3(s.form.get());
        Form3 = &form3;
        auto cleanup = qScopeGuard([] { Form3 = nullptr; });
        s.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(s.form.get()));
        auto click = [&](const char *name) { QTest::mouseClick(s.child<QAbstractButton>(name), Qt::LeftButton); };
        s.audio.take();
        click("BitBtn1");
        QVERIFY(!s.form->IsPlaying);
        click("BitBtn3");
        QCOMPARE(s.form->CurrentIndex, 1);
        click("BitBtn2");
        QCOMPARE(s.form->CurrentIndex, 0);
        click("BitBtn4");
        QCOMPARE(s.panel(1), QString("停止播放"));
        bool asked = false;
        s.openDialog = [&](QFileDialog &) { return asked = true, false; };
        click("BitBtn5");
        QVERIFY(asked);
        QTimer::singleShot(0, &form3, [&form3] {
            if (QTest::qWaitFor([&form3] { return form3.isVisible(); }, 2000)) form3.accept();
        });
        click("BitBtn6");
        QVERIFY(!form3.Edit1->text().isEmpty());
        QCOMPARE(s.audio.calls.filter(QRegularExpression("^(Pause|Stop|Create)")),
                 (QStringList{"Pause(100)", created(s, 1), created(s, 0), "Stop(102)"}));
    }

    // The open dialog shows no name from its last use.
    void openDialogStartsEmpty() {
        MusicFolder folder({"a.mp3"}), elsewhere({"b.mp3"});
        Started s(folder);
        QStringList typed;
        s.openDialog = [&](QFileDialog &dialog) {
            auto *name = dialog.findChild<QLineEdit *>("fileNameEdit");
            typed << (name ? name->text() : "?");
            dialog.selectFile(QFile::decodeName(elsewhere.root + "b.mp3"));
            return true;
        };
        s.form->BitBtn5Click();
        s.form->BitBtn5Click();
        QCOMPARE(typed, (QStringList{"", ""}));
    }

    // When the advance starts, and what it does in which order.
    void advance_data() {
        QTest::addColumn<double>("length");
        QTest::addColumn<double>("position");
        QTest::addColumn<uint>("engineState");
        QTest::addColumn<bool>("advances");
        QTest::newRow("engine reports the end") << 60.0 << 10.0 << uint(ENGINE_ACTIVE_STOPPED) << true;
        QTest::newRow("position reaches the length") << 60.5 << 60.2 << uint(ENGINE_ACTIVE_PLAYING) << true;
        QTest::newRow("position short of it") << 60.5 << 59.9 << uint(ENGINE_ACTIVE_PLAYING) << false;
        QTest::newRow("shorter than a second") << 0.5 << 0.0 << uint(ENGINE_ACTIVE_PLAYING) << true;
        QTest::newRow("engine paused it: still going") << 60.0 << 10.0 << uint(ENGINE_ACTIVE_PAUSED) << false;
    }
    void advance() {
        QFETCH(double, length);
        QFETCH(double, position);
        QFETCH(uint, engineState);
        QFETCH(bool, advances);
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder, [&](FakeAudio &a) { a.lengthSeconds[100] = length; });
        s.form->show();  // the end check of a window that is seen
        s.audio.positionSeconds[100] = position;
        s.form->Timer2Timer();
        s.audio.active[100] = engineState;
        QList<bool> timersDuringWait;
        s.onSleep = [&] {
            timersDuringWait = {s.form->Timer2->isActive(), s.form->Timer3->isActive()};
            QCOMPARE(s.form->CurrentIndex, 0);  // the next entry comes after the wait
        };
        s.audio.take();
        s.form->Timer3Timer();
        if (!advances) {
            QVERIFY(s.sleeps.isEmpty());
            QVERIFY(s.audio.calls.isEmpty());
            return;
        }
        QCOMPARE(s.sleeps, QList<int>{1000});
        QCOMPARE(timersDuringWait, (QList<bool>{false, false}));
        QCOMPARE(s.form->CurrentIndex, 1);
        QCOMPARE(s.audio.calls.filter("Create"), QStringList{created(s, 1)});
        QVERIFY(s.form->Timer2->isActive() && s.form->Timer3->isActive());
    }

    void noAdvanceWhilePausedOrStopped() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder);
        s.form->BitBtn4Click();
        s.form->Timer3Timer();
        s.form->BitBtn1Click();  // resumed: the engine reports playing, nothing to do
        s.form->Timer3Timer();
        QVERIFY(s.sleeps.isEmpty());
        QCOMPARE(s.form->CurrentIndex, 0);
    }

    void oneEntryPlaysAgain() {
        MusicFolder folder({"a.mp3"});
        Started s(folder);
        s.audio.active[100] = ENGINE_ACTIVE_STOPPED;
        s.form->Timer3Timer();
        QCOMPARE(s.form->CurrentIndex, 0);
        QCOMPARE(Stream, HSTREAM(101));
        QCOMPARE(s.audio.calls.last(), QString("Play(101)"));
    }

    // A file gone since the scan is skipped like one that cannot be decoded: the advance that reaches
    // it goes straight on to the next entry.
    // The file passed over is said for a moment, by its own path, then what plays: never the file
    // that played before it.
    void advancePastAFileThatFails_data() {
        QTest::addColumn<bool>("missing");  // else there, and refused by the engine
        QTest::newRow("missing") << true;
        QTest::newRow("not audio") << false;
    }
    void advancePastAFileThatFails() {
        QFETCH(bool, missing);
        MusicFolder folder({"a.mp3", "b.mp3", "c.mp3"});
        Started s(folder);
        const QString failing = QFile::decodeName(s.form->FileList->at(1));
        if (missing) QFile::remove(failing);
        else s.audio.create = [&](const QByteArray &path) { return path.endsWith(s.form->FileList->at(1)) ? HSTREAM(0) : s.audio.nextHandle++; };
        s.audio.active[100] = ENGINE_ACTIVE_STOPPED;
        s.form->Timer3Timer();
        QCOMPARE(s.form->CurrentIndex, 2);
        QCOMPARE(s.sleeps, QList<int>{1000});
        QCOMPARE(s.panel(1), QString("打开文件失败！"));
        QCOMPARE(s.panel(2), missing ? "文件：\"" + failing + "\"不存在！" : failing);
        QVERIFY(s.form->IsPlaying);
        QTRY_COMPARE_WITH_TIMEOUT(s.panel(1), QString("正在播放：【3/3】"), 5000);
        QCOMPARE(s.panel(2), QFile::decodeName(s.form->FileList->at(2)));
    }

    // No sound device: the play fails with the stream stalled, still meant to play. The player says so,
    // and neither the position update nor the end check moves on; once it sounds, the status says so.
    void noSoundDevice() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder, [](FakeAudio &a) { a.noDevice = true; });
        QCOMPARE(s.panel(1), QString("多媒体初始化错误！"));
        QVERIFY(s.form->IsPlaying);
        for (int i = 0; i < 5; ++i) s.form->Timer2Timer(), s.form->Timer3Timer();
        QCOMPARE(s.form->CurrentIndex, 0);
        QVERIFY(s.sleeps.isEmpty());
        QCOMPARE(s.panel(1), QString("多媒体初始化错误！"));
        s.audio.active[100] = ENGINE_ACTIVE_PLAYING;  // the engine has a device again
        s.form->Timer2Timer();
        QCOMPARE(s.panel(1), QString("正在播放：【1/2】"));
    }

    // While nobody can see the window, only the progress timer runs while a song plays: the clock and
    // the fine end check rest. Shown again, the clock and the position are right at once.
    void hiddenWindowWakesSeldom() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder, [](FakeAudio &a) { a.lengthSeconds[100] = 185.9; });
        QVERIFY(s.form->IsPlaying);
        QVERIFY(s.form->Timer2->isActive());
        QVERIFY(!s.form->Timer1->isActive() && !s.form->Timer3->isActive());
        s.audio.positionSeconds[100] = 65.5;
        s.form->show();
        QVERIFY(s.form->Timer1->isActive() && s.form->Timer2->isActive() && s.form->Timer3->isActive());
        QVERIFY(QRegularExpression("^\\d{4}年").match(s.panel(0)).hasMatch());
        QCOMPARE(s.child<QLabel>("Label2")->text(), QString("00:01:05"));
        s.form->showMinimized();  // no notification area here to hide it to: minimised, but unseen all the same
        QVERIFY(!s.form->Timer1->isActive() && !s.form->Timer3->isActive());
        s.form->showNormal();
        s.form->hide();
        QVERIFY(!s.form->Timer1->isActive() && !s.form->Timer3->isActive());
        QVERIFY(s.form->Timer2->isActive());
    }

    // Unseen, the end is looked for just after the sound's end, not at the next whole second: the
    // next entry comes as soon as it would with the window shown.
    void hiddenWindowFollowsTheEndOnTime() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder, [](FakeAudio &a) { a.lengthSeconds[100] = 60.0; });
        s.audio.positionSeconds[100] = 59.7;
        s.form->Timer2Timer();  // 0.3 s left: one look is due just after it
        QVERIFY(s.sleeps.isEmpty());
        QElapsedTimer t;
        t.start();
        QTimer::singleShot(200, [&] { s.audio.active[100] = ENGINE_ACTIVE_STOPPED; });  // its last sound heard
        QVERIFY(QTest::qWaitFor([&] { return !s.sleeps.isEmpty(); }, 2000));
        QVERIFY2(t.elapsed() >= 300 && t.elapsed() < 600, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(s.form->CurrentIndex, 1);
    }

    // The second between two entries passes with the window live: its events and timers run. What the
    // user does meanwhile comes after the advance, as it would behind a wait that held the window: a
    // "下一曲" goes on from the entry the advance opened, a row picked stays the selection.
    void advanceWaitKeepsTheWindowLive_data() {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<int>("playing");  // the entry last created
        QTest::addColumn<int>("current");  // CurrentIndex and the selected row afterwards
        QTest::newRow("nothing") << "" << 1 << 1;
        QTest::newRow("下一曲") << "next" << 2 << 2;
        QTest::newRow("a row picked") << "pick" << 1 << 3;
    }
    void advanceWaitKeepsTheWindowLive() {
        QFETCH(QString, meanwhile);
        QFETCH(int, playing);
        QFETCH(int, current);
        MusicFolder folder({"a.mp3", "b.mp3", "c.mp3", "d.mp3"});
        Started s(folder, {}, true, false, true);
        s.form->show();
        s.audio.active[100] = ENGINE_ACTIVE_STOPPED;
        int ticks = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start(10);
        s.audio.take();
        QElapsedTimer took;
        took.start();
        s.form->Timer3Timer();
        QVERIFY(took.elapsed() < 100);
        QCOMPARE(s.form->CurrentIndex, 0);
        QTest::qWait(300);
        QVERIFY2(ticks > 10, qPrintable(QString("%1 ticks of 10 ms in 300 ms").arg(ticks)));
        if (meanwhile == "next") s.form->BitBtn3Click();
        if (meanwhile == "pick")
            s.child<QTableView>("ListView1")->selectRow(3);
        QVERIFY(QTest::qWaitFor([&] { return !s.audio.calls.filter("Create").isEmpty(); }, 2000));
        QTest::qWait(50);
        QCOMPARE(s.audio.calls.filter("Create").last(), created(s, playing));
        QCOMPARE(s.form->CurrentIndex, current);
        QCOMPARE(s.selectedRows(), QList<int>{current});
        QVERIFY(s.form->IsPlaying && s.form->Timer2->isActive() && s.form->Timer3->isActive());
    }

    // An advance into a pass in which nothing opens: the player stops with its timers off, and the
    // window, its icon and "信息" describe the entry the pass ended on, not the file that played
    // before. Once the files open again (a disk put back), "播放" tries the pass again.
    void failedPassAfterAnAdvance() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder, [](FakeAudio &a) { a.formats[100] = {48000, 6}; });
        s.form->show();
        s.audio.create = [](const QByteArray &) { return HSTREAM(0); };
        s.audio.active[100] = ENGINE_ACTIVE_STOPPED;
        s.form->Timer3Timer();
        QVERIFY(!s.form->IsPlaying);
        QCOMPARE(s.panel(1), QString("打开文件失败！"));
        QVERIFY(!s.form->Timer2->isActive());
        QVERIFY(!s.form->Timer3->isActive());
        const QByteArray ended = s.form->FileList->at(s.form->CurrentIndex);
        QCOMPARE(s.form->windowTitle(), "Qarvel媒体播放器 - " + fileNameOf(ended));
        QCOMPARE(s.tip(), "Qarvel媒体播放器 - " + fileNameOf(ended));
        QCOMPARE(s.panel(2), QFile::decodeName(ended));
        QCOMPARE(ChannelInfo.freq, DWORD(0));
        QCOMPARE(ChannelInfo.chans, DWORD(0));
        QCOMPARE(s.form->LengthSecs, 0);
        QCOMPARE(s.child<QLabel>("Label3")->text(), QString("00:00:00"));

        s.audio.create = {};
        s.audio.take();
        s.form->BitBtn1Click();
        QVERIFY(s.form->IsPlaying);
        QCOMPARE(s.audio.calls.filter("Create").size(), 1);
        QCOMPARE(s.panel(1), QString("正在播放：【%1/2】").arg(s.form->CurrentIndex + 1));
        QVERIFY(s.form->Timer2->isActive() && s.form->Timer3->isActive());
    }

    // A pass that failed because a file system did not answer (a disk spinning up, a share that
    // paused) is tried again a few seconds later, and plays once the files answer; a stop ends that.
    // A pass that met a file system not answering, or files gone (a USB stick pulled, which may come
    // back), is tried again later, unless the user stopped meanwhile.
    // A file system that did not answer is asked again after a few seconds (then less often); files
    // that were gone are looked for again every 1.2 s, as for a USB stick put back.
    void passTriedAgainWhenAFileSystemAnswers_data() {
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<audio::Presence>("meanwhile");
        QTest::addColumn<int>("within");  // ms
        QTest::newRow("not answering, left alone") << false << audio::Presence::Unknown << 5600;
        QTest::newRow("not answering, stopped meanwhile") << true << audio::Presence::Unknown << 5600;
        QTest::newRow("missing, left alone") << false << audio::Presence::Missing << 1600;
    }
    void passTriedAgainWhenAFileSystemAnswers() {
        QFETCH(bool, stopped);
        QFETCH(audio::Presence, meanwhile);
        QFETCH(int, within);
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder);
        bool answering = false;
        TForm1Seams seams{.executablePath = folder.exe(), .errorBox = [](const QString &) {},
                          .presence = [&](const QByteArray &) {
                              return answering ? audio::Presence::File : meanwhile;
                          }};
        TForm1 form(s.audio, seams);
        QVERIFY(QTest::qWaitFor([&] { return form.ScanFinished(); }));
        QVERIFY(!form.IsPlaying);
        QCOMPARE(form.StatusPanel(1)->text(), QString("打开文件失败！"));
        answering = true;
        if (stopped) form.BitBtn4Click();
        QTest::qWait(within);
        QCOMPARE(form.IsPlaying, !stopped);
        if (!stopped) QCOMPARE(form.StatusPanel(1)->text(), QString("正在播放：【%1/2】").arg(form.CurrentIndex + 1));
    }

    // The playing row is the list's current row too: no marked cell stays behind on the first row.
    void currentCellFollowsThePlayingRow() {
        MusicFolder folder({"a.mp3", "b.mp3", "c.mp3"});
        Started s(folder);
        s.form->NextTrack();
        s.form->NextTrack();
        auto *view = s.child<QTableView>("ListView1");
        QCOMPARE(view->currentIndex().row(), 2);
        QCOMPARE(s.selectedRows(), QList<int>{2});
    }


    // While the open dialog is up, its nested loop runs the timers: the clock ticks and an entry
    // that ends is followed by the next.
    void modalDialogKeepsThePlayerGoing() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder);
        s.form->show();  // the open dialog comes from the window
        s.audio.active[100] = ENGINE_ACTIVE_STOPPED;
        s.openDialog = [&](QFileDialog &) {
            QTest::qWait(1300);
            return false;
        };
        s.form->BitBtn5Click();
        QVERIFY(!s.panel(0).isEmpty());
        QCOMPARE(s.form->CurrentIndex, 1);
        QCOMPARE(s.sleeps, QList<int>{1000});
    }

    // The toolkit's own texts read Chinese as the program's do: the open dialog's labels and buttons,
    // and a message box's button. Last of all: the translation stays installed for the process.
    void toolkitTextsInChinese() {
        QVERIFY(installChineseToolkitTexts());
        const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
        MusicFolder folder({"a.mp3"});
        Started s(folder);
        QStringList texts;
        s.openDialog = [&](QFileDialog &dialog) {
            for (const char *name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"})
                if (auto *label = dialog.findChild<QLabel *>(name)) texts << label->text();
            for (QAbstractButton *b : dialog.findChild<QDialogButtonBox *>("buttonBox")->buttons()) texts << b->text();
            return false;
        };
        s.form->BitBtn5Click();
        QMessageBox box(QMessageBox::Critical, "错误", "多媒体初始化错误！", QMessageBox::Ok);
        texts << box.button(QMessageBox::Ok)->text();
        QCOMPARE(texts.size(), 6);
        for (const QString &text : texts) QVERIFY2(text.contains(chinese), qPrintable(text));
    }
};

QTEST_MAIN(TestTransport)
#include "test_transport.moc"
