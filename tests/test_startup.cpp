// Start-up and the playback operations of the main window, with the engine scripted.
#include "support/HeldListings.h"
#include "support/Player.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSet>
#include <QSlider>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <mutex>

// Each test starts the window over a temporary folder with a scripted engine, then reads back the
// list, panels, buttons and the global Stream handle, and often the exact log of engine calls.
// Left unscripted, the engine hands out handle 100 for the first open, then 101, 102 and so on,
// which the expected calls rely on. Tests that must act while the search is still under way build
// TForm1 themselves with a held folder listing instead of using Started.
class TestStartup : public QObject {
    Q_OBJECT
private slots:
    // A file that is not music gives no row, and with no entry to load the log ends after Init:
    // not even a Free or Create follows.
    void emptyFolder() {
        MusicFolder folder({"notes.txt"});
        Started s(folder);
        QVERIFY(s.form->FileList && s.form->FileList->isEmpty());
        QCOMPARE(s.form->BaseDir, folder.root);
        QCOMPARE(s.rows(), 0);
        QCOMPARE(Stream, HSTREAM(0));
        QCOMPARE(s.audio.calls, (QStringList{"GetVersion", "Init"}));
        QCOMPARE(s.panel(1), QString());
        QCOMPARE(s.panel(2), QString());
        QCOMPARE(s.button1(), QString("播放"));
        QCOMPARE(s.image1(), 0);
        QVERIFY(!s.form->IsPlaying);
        QCOMPARE(s.tip(), QString("Qarvel媒体播放器"));
        QCOMPARE(s.form->windowTitle(), QString("Qarvel媒体播放器"));
        QVERIFY(!s.form->isVisible());
        QVERIFY(s.boxes.isEmpty());
    }

    void folderWithFiles() {
        MusicFolder folder({"a.mp3", "b.flac", "c.wav"});
        Started s(folder);
        QCOMPARE(s.rows(), 3);
        QStringList names;
        for (int r = 0; r < 3; ++r) {
            QCOMPARE(s.cell(r, 0), QString::number(r + 1));
            names << s.cell(r, 1);
        }
        QCOMPARE(QStringList(names).size(), 3);
        QCOMPARE(s.selectedRows(), QList<int>{0});
        QCOMPARE(s.form->CurrentIndex, 0);
        // The order of the entries is not presumed: whichever file the search put first is the one
        // expected to play, and its name is cut from the path after the last slash.
        const QByteArray first = s.form->FileList->at(0);
        const QString firstName = QFile::decodeName(first.mid(first.lastIndexOf('/') + 1));
        QCOMPARE(names[0], firstName);
        // The whole log is compared, so order matters: the old handle, still 0 here, is freed
        // before the new file is opened, and its info and length are read before it plays.
        QCOMPARE(s.audio.calls, (QStringList{"GetVersion", "Init", "Free(0)", "Create(" + firstName + ")",
                                             "GetInfo(100)", "GetLength(100)", "Play(100)"}));
        QCOMPARE(Stream, HSTREAM(100));
        QCOMPARE(s.form->windowTitle(), "Qarvel媒体播放器 - " + firstName);
        QCOMPARE(s.tip(), "Qarvel媒体播放器 - " + firstName);
        // The status counts from 1, so CurrentIndex 0 of three entries reads 1/3.
        QCOMPARE(s.panel(1), QString("正在播放：【1/3】"));
        QCOMPARE(s.panel(2), QFile::decodeName(first));
        QCOMPARE(s.button1(), QString("暂停"));
        QCOMPARE(s.image1(), 6);
        QVERIFY(s.form->IsPlaying);
        QVERIFY(s.form->Timer2->isActive());
        QVERIFY(!s.form->isVisible());
    }

    // The upper 16 bits must equal 0x0204 while the lower ones are ignored: 0x0204ffff passes, and
    // both 0x0203 and 0x0205 are refused. When both checks fail, two boxes come, the version's
    // first.
    void engineChecks_data() {
        QTest::addColumn<uint>("version");
        QTest::addColumn<bool>("init");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("2.4") << 0x02040000u << true << QStringList();
        QTest::newRow("2.4 with low bits") << 0x0204ffffu << true << QStringList();
        QTest::newRow("2.3") << 0x02030000u << true << QStringList{"bass.dll文件版本不正确！"};
        QTest::newRow("2.5") << 0x02050000u << true << QStringList{"bass.dll文件版本不正确！"};
        QTest::newRow("init fails") << 0x02040000u << false << QStringList{"多媒体初始化错误！"};
        QTest::newRow("both") << 0x02050000u << false
                              << QStringList{"bass.dll文件版本不正确！", "多媒体初始化错误！"};
    }
    void engineChecks() {
        QFETCH(uint, version);
        QFETCH(bool, init);
        QFETCH(QStringList, boxes);
        MusicFolder folder({"a.mp3"});
        // The fake has to be scripted through this callback, because start-up already asks for the
        // version and the init result.
        Started s(folder, [&](FakeAudio &a) {
            a.version = version;
            a.initResult = init;
        });
        QCOMPARE(s.boxes, boxes);
        QCOMPARE(s.rows(), 1);  // start-up went on
        // Neither failure ends start-up: the file is still opened after the boxes have been shown.
        QVERIFY(s.audio.calls.contains("Create(a.mp3)"));
    }

    // A handle counts as an open file from 45 up, so 44 is as much a failure as 0.
    void handleThreshold_data() {
        QTest::addColumn<uint>("handle");
        QTest::addColumn<bool>("success");
        QTest::newRow("0") << 0u << false;
        QTest::newRow("44") << 44u << false;
        QTest::newRow("45") << 45u << true;
    }
    void handleThreshold() {
        QFETCH(uint, handle);
        QFETCH(bool, success);
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder, [&](FakeAudio &a) {
            // The length of the call log tells the first open from the second. By the first it
            // holds at most GetVersion, Init, Free(0) and Create, four calls, so the handle under
            // test is returned; by the second it has reached five, and 200 is returned.
            a.create = [&a, handle](const QByteArray &) { return a.calls.count() < 5 ? HSTREAM(handle) : HSTREAM(200); };
        });
        // A failure moves on to the next entry, which opens.
        QCOMPARE(s.form->CurrentIndex, success ? 0 : 1);
        QCOMPARE(Stream, success ? HSTREAM(handle) : HSTREAM(200));
        QCOMPARE(s.selectedRows(), QList<int>{s.form->CurrentIndex});
        // The status text is polled, as it may settle later than the index and the handle. After a
        // failure CurrentIndex is 1, which reads 2/2.
        QTRY_COMPARE_WITH_TIMEOUT(s.panel(1), QString("正在播放：【%1/2】").arg(s.form->CurrentIndex + 1), 5000);
    }

    // The fraction is dropped, not rounded: 185.9 stays whole in LengthExact, while LengthSecs and
    // the slider's maximum are 185, shown as 00:03:05 (3 × 60 + 5). Rounding would give 186 and
    // 00:03:06.
    void lengthIsTruncated() {
        MusicFolder folder({"a.mp3"});
        Started s(folder, [](FakeAudio &a) { a.lengthSeconds[100] = 185.9; });
        QCOMPARE(s.form->LengthExact, 185.9);
        QCOMPARE(s.form->LengthSecs, 185);
        auto *bar = s.child<QSlider>("TrackBar1");
        QCOMPARE(bar->maximum(), 185);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(bar->tickInterval(), 30);
        QCOMPARE(s.child<QLabel>("Label3")->text(), QString("00:03:05"));
        QCOMPARE(s.child<QLabel>("Label2")->text(), QString("00:00:00"));
    }

    // A one-entry list whose file is gone: a failed open like any other, so the player says so and
    // stops, rather than showing it as playing and reloading it every second.
    void missingFile() {
        MusicFolder folder({"a.mp3"});
        Started s(folder);
        // This path lies in the folder but no such file is ever made. It replaces the list's
        // contents behind the window's back, while a.mp3 is still loaded as handle 100.
        const QByteArray gone = folder.root + "gone.mp3";
        *s.form->FileList = PathList(QByteArrayList{gone});
        // Emptying the log here leaves only the calls made from now on for the comparison below.
        s.audio.take();
        s.form->LoadTrack();
        s.form->PlayTrack();
        QCOMPARE(s.panel(2), "文件：\"" + QFile::decodeName(gone) + "\"不存在！");
        QCOMPARE(s.panel(1), QString("打开文件失败！"));
        QCOMPARE(s.form->windowTitle(), QString("Qarvel媒体播放器 - gone.mp3"));  // the entry the pass ended on
        QVERIFY(!s.form->IsPlaying);
        QCOMPARE(s.button1(), QString("播放"));
        QCOMPARE(s.image1(), 0);
        // The timer's handler is called by hand, so a retry on the next tick would show up at once
        // in the log without waiting for the timer.
        s.form->Timer3Timer();
        QCOMPARE(s.audio.calls, QStringList{"Free(100)"});  // nothing created, nothing played, no retry
        QVERIFY(s.sleeps.isEmpty());
    }

    // ":" and "\\" are ordinary characters of a file name here, not separators.
    void namesWithColons() {
        MusicFolder folder({"Symphony No. 5: I. Allegro.flac", "back\\slash.mp3"});
        Started s(folder);
        // The two rows may come in either order, so the names are sorted before they are compared;
        // the capital S sorts before the small b.
        QStringList names{s.cell(0, 1), s.cell(1, 1)};
        names.sort();
        QCOMPARE(names, (QStringList{"Symphony No. 5: I. Allegro.flac", "back\\slash.mp3"}));
        const QString first = s.cell(0, 1);
        // Whichever file came first, its name must appear whole: cutting at the colon would leave
        // just " I. Allegro.flac", and cutting at the backslash "slash.mp3".
        QCOMPARE(s.form->windowTitle(), "Qarvel媒体播放器 - " + first);
        QCOMPARE(s.tip(), "Qarvel媒体播放器 - " + first);
    }

    // From index 0 of three, one step back wraps to 2, one step on wraps to 0 again, and another
    // reaches 1, shown as 2/3.
    void prevAndNextWrap() {
        MusicFolder folder({"a.mp3", "b.mp3", "c.mp3"});
        Started s(folder);
        s.form->PrevTrack();
        QCOMPARE(s.form->CurrentIndex, 2);
        QCOMPARE(s.selectedRows(), QList<int>{2});
        QCOMPARE(s.form->CurrentFile, s.form->FileList->at(2));
        s.form->NextTrack();
        QCOMPARE(s.form->CurrentIndex, 0);
        s.form->NextTrack();
        QCOMPARE(s.form->CurrentIndex, 1);
        QCOMPARE(s.panel(1), QString("正在播放：【2/3】"));
    }

    // While the search is still under way (here: a sub-folder's listing held back), the first file plays,
    // and every command acts on the list as it stands; the open command and the close request end the
    // search at once, and nothing it finds afterwards joins the list.
    void commandsDuringTheScan_data() {
        QTest::addColumn<QString>("command");
        for (const char *c : {"next past the known end", "previous from the first", "row picked", "open", "close"})
            QTest::newRow(c) << c;
    }
    void commandsDuringTheScan() {
        QFETCH(QString, command);
        MusicFolder folder({"a.mp3", "b.mp3"});
        QVERIFY(QDir(QFile::decodeName(folder.root)).mkdir("later"));
        QFile(QFile::decodeName(folder.root + "later/c.mp3")).open(QIODevice::WriteOnly);
        // The listing of "later" stays back until letGoAll(), which the test calls long before the
        // minute given here is up, so c.mp3 is unknown to the window until then.
        HeldListings held({folder.root + "later/"}, std::chrono::minutes(1));
        const auto letGo = [&] { held.letGoAll(); };
        LibraryScanOptions scan = held.options();
        FakeAudio audio;
        // The window is held by pointer so that the close case can destroy it midway. It is
        // declared after held and audio, so on every way out it goes before the two it uses.
        auto form = std::make_unique<TForm1>(audio, TForm1Seams{.executablePath = folder.exe(),
                                                                .errorBox = [](const QString &) {},
                                                                .trayAvailable = [] { return true; },
                                                                .scan = scan});
        QVERIFY(form->TrayIcon1);  // the icon does not wait for the search
        // Both known files must be listed and the first playing before a command is given; the
        // check after this proves that the search is still held at that point.
        QVERIFY(QTest::qWaitFor([&] { return form->FileList->size() == 2 && form->IsPlaying; }, 5000));
        QVERIFY(!form->ScanFinished());
        QCOMPARE(form->CurrentIndex, 0);
        QCOMPARE(form->StatusPanel(1)->text(), QString("正在播放：【1/2】"));
        const QByteArray first = form->FileList->at(0), second = form->FileList->at(1);

        // With two entries known, two steps go from 0 to 1 and back to 0: the list wraps at its
        // present end and does not wait for the third file.
        if (command == "next past the known end") {
            form->NextTrack();
            form->NextTrack();
            QCOMPARE(form->CurrentIndex, 0);
            QCOMPARE(form->CurrentFile, first);
        } else if (command == "previous from the first") {
            // Stepping back from 0 lands on the last entry known now, index 1.
            form->PrevTrack();
            QCOMPARE(form->CurrentIndex, 1);
            QCOMPARE(form->CurrentFile, second);
        } else if (command == "row picked") {
            // Selecting a row only moves CurrentIndex; the double-click is what plays it. It is
            // the second open, hence handle 101.
            form->findChild<QTableView *>("ListView1")->selectRow(1);
            form->ListView1DblClick();
            QCOMPARE(form->CurrentFile, second);
            QCOMPARE(audio.calls.last(), QString("Play(101)"));
        } else if (command == "open") {
            // Opening a file replaces the list with that one entry. The held folder is let go only
            // afterwards, and the wait gives a late find time to arrive, so a search still alive
            // would show as a second entry.
            form->OpenFile(first);
            letGo();
            QTest::qWait(200);
            QCOMPARE(form->FileList->toList(), QByteArrayList{first});
            QVERIFY(form->ScanFinished());
            return;
        } else {
            // The listing is still held while the window closes and is destroyed, so a close that
            // waited for the search to finish would go far past the 100 ms allowed.
            QElapsedTimer clock;
            clock.start();
            bool canClose = true;
            form->FormCloseQuery(canClose);
            form.reset();
            QVERIFY2(clock.elapsed() < 100, qPrintable(QString::number(clock.elapsed())));
            letGo();
            QTest::qWait(100);  // a find after the close would reach a window that is gone
            return;
        }
        // Let go, the held folder's file joins the list's end, and the status counts it.
        letGo();
        // The remaining commands come here with CurrentIndex 0 or 1. The late file is appended at
        // index 2, so the current entry keeps its place and only the total in the status changes.
        QVERIFY(QTest::qWaitFor([&] { return form->ScanFinished(); }, 5000));
        QCOMPARE(form->FileList->size(), 3);
        QVERIFY(form->FileList->at(2).endsWith("/later/c.mp3"));
        QCOMPARE(form->StatusPanel(1)->text(), QString("正在播放：【%1/3】").arg(form->CurrentIndex + 1));
    }

    // After a pass over the list opened nothing, what the search finds next is tried, and only that.
    void newFindsAfterNothingOpened_data() {
        QTest::addColumn<bool>("newOpens");
        QTest::newRow("the new file opens") << true;
        QTest::newRow("the new file fails too") << false;
    }
    void newFindsAfterNothingOpened() {
        QFETCH(bool, newOpens);
        MusicFolder folder({"a.mp3"});
        QVERIFY(QDir(QFile::decodeName(folder.root)).mkdir("later"));
        QFile(QFile::decodeName(folder.root + "later/c.mp3")).open(QIODevice::WriteOnly);
        HeldListings held({folder.root + "later/"}, std::chrono::minutes(1));
        FakeAudio audio;
        // a.mp3 always fails, and c.mp3 opens or not by the row's flag, so the first pass is sure
        // to end with nothing playing.
        audio.create = [&](const QByteArray &path) { return newOpens && path.endsWith("c.mp3") ? HSTREAM(100) : HSTREAM(0); };
        TForm1 form(audio, {.executablePath = folder.exe(), .errorBox = [](const QString &) {}, .scan = held.options()});
        QVERIFY(QTest::qWaitFor([&] { return audio.calls.contains("Create(a.mp3)"); }, 5000));
        QTest::qWait(50);
        QVERIFY(!form.IsPlaying);
        held.letGoAll();
        QVERIFY(QTest::qWaitFor([&] { return form.ScanFinished(); }, 5000));
        // a.mp3 appears just once: the find is tried by itself and does not start the whole list
        // again. CurrentIndex moves to the new entry even when that fails too.
        QCOMPARE(audio.calls.filter("Create"), (QStringList{"Create(a.mp3)", "Create(c.mp3)"}));
        QCOMPARE(form.IsPlaying, newOpens);
        QCOMPARE(form.CurrentIndex, 1);
    }

    // In a list of one, both steps wrap onto the same entry and load it afresh. Start-up used
    // handle 100, so Next gets 101 and Previous 102.
    void singleEntryRestarts() {
        MusicFolder folder({"a.mp3"});
        Started s(folder);
        s.audio.take();
        s.form->NextTrack();
        s.form->PrevTrack();
        QCOMPARE(s.form->CurrentIndex, 0);
        QCOMPARE(s.audio.calls.filter("Create").size(), 2);
        QCOMPARE(s.audio.calls.last(), QString("Play(102)"));
    }

    // With no entries the steps return before they reach the engine, while a stop still updates
    // the status.
    void emptyListStepsDoNothing() {
        MusicFolder folder({});
        Started s(folder);
        s.audio.take();
        s.form->NextTrack();
        s.form->PrevTrack();
        QVERIFY(s.audio.calls.isEmpty());
        s.form->PauseTrack();  // harmless before any entry: the engine ignores handle 0
        s.form->StopTrack();
        QCOMPARE(s.panel(1), QString("停止播放"));
    }

    void pauseAndStopShowTheirState() {
        MusicFolder folder({"a.mp3"});
        Started s(folder);
        s.form->PauseTrack();
        QCOMPARE(s.panel(1), QString("暂停播放"));
        QCOMPARE(s.button1(), QString("播放"));
        QCOMPARE(s.image1(), 0);
        QVERIFY(!s.form->IsPlaying);
        QVERIFY(!s.form->Timer2->isActive());
        s.form->PlayTrack();
        QCOMPARE(s.button1(), QString("暂停"));
        s.form->StopTrack();
        QCOMPARE(s.panel(1), QString("停止播放"));
        // The last three calls all name handle 100 with nothing between them: playing after a
        // pause resumes the open stream instead of loading the file again.
        QCOMPARE(s.audio.calls.mid(s.audio.calls.size() - 3), (QStringList{"Pause(100)", "Play(100)", "Stop(100)"}));
    }

    // Thousands of files that all fail to open: one pass, no recursion per file, and the window says so.
    void nothingCanBeOpened() {
        QByteArrayList names;
        for (int i = 0; i < 3000; ++i) names << QByteArray::number(i) + ".mp3";
        MusicFolder folder(names);
        // The starting values are the opposite extremes, so the first call sets both marks. They
        // are declared before the window because the callback holds references to them.
        quintptr deepest = 0, shallowest = ~quintptr(0);
        Started s(folder, [&](FakeAudio &a) {
            a.create = [&](const QByteArray &) {
                // The frame's own address: a sanitizer may keep locals on a stack of its own elsewhere.
                const quintptr frame = quintptr(__builtin_frame_address(0));
                deepest = std::max(deepest, frame);
                shallowest = std::min(shallowest, frame);
                return HSTREAM(0);
            };
        });
        QCOMPARE(s.audio.calls.filter("Create").size(), 3000);
        // 64 KiB over 3000 failures is about 21 bytes for each, less than a nested call would
        // need, so recursion per file would break this limit.
        QVERIFY2(deepest - shallowest < 64 * 1024, "the stack grows with the number of failed files");
        QCOMPARE(s.panel(1), QString("打开文件失败！"));
        QVERIFY(!s.form->IsPlaying);
        QCOMPARE(s.button1(), QString("播放"));
        QVERIFY(!s.form->Timer2->isActive());
    }

    // A pass over files that each take a while to fail gives the window its turn as it goes, so that
    // it draws and answers; it still tries each entry once and ends where it would have.
    void aLongPassLetsTheWindowIn_data() {
        QTest::addColumn<bool>("lastOpens");
        QTest::newRow("none opens") << false;
        QTest::newRow("the last opens") << true;
    }
    void aLongPassLetsTheWindowIn() {
        QFETCH(bool, lastOpens);
        constexpr int kEntries = 400;
        QByteArrayList names;
        for (int i = 0; i < kEntries; ++i) names << QByteArray::number(i) + ".mp3";
        MusicFolder folder(names);
        int created = 0;
        QList<int> turns;  // creations done each time the window had its turn
        QTimer tick;
        // The timer fires only when events are processed, so each number noted here proves that
        // the window had a turn after that many opens.
        connect(&tick, &QTimer::timeout, [&] { turns << created; });
        Started s(folder, [&](FakeAudio &a) {
            a.create = [&](const QByteArray &) {
                QThread::msleep(1);
                // The counter goes up before it is compared, so the 400th open is the one that may
                // succeed.
                return HSTREAM(++created == kEntries && lastOpens ? 100 : 0);
            };
            tick.start(5);
        });
        QVERIFY(s.scanned);
        // Counts of 0 and 400 are left out, being from before or after the pass. The set keeps
        // distinct values, so several ticks in the same pause between opens count once.
        QSet<int> during;
        for (int n : turns)
            if (n > 0 && n < kEntries) during << n;
        QVERIFY2(during.size() >= 3, "the window waited for the whole pass");
        QCOMPARE(created, kEntries);
        QCOMPARE(s.form->IsPlaying, lastOpens);
        QTRY_COMPARE_WITH_TIMEOUT(s.panel(1), lastOpens ? QString("正在播放：【400/400】") : QString("打开文件失败！"), 5000);
        QCOMPARE(s.form->Timer2->isActive(), lastOpens);
    }

    // Stopping or pausing while such a pass goes on ends it where it is.
    void aCommandEndsAPassInProgress_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("status");
        QTest::newRow("停止") << "BitBtn4" << "停止播放";
        QTest::newRow("暂停") << "BitBtn1" << "暂停播放";
    }
    void aCommandEndsAPassInProgress() {
        QFETCH(QString, button);
        QFETCH(QString, status);
        QByteArrayList names;
        for (int i = 0; i < 400; ++i) names << QByteArray::number(i) + ".mp3";
        MusicFolder folder(names);
        int created = 0;
        // The start-up pass runs at full speed; the delay is switched on only afterwards, so that
        // the next pass is still going when the second button is clicked.
        bool slow = false;
        Started s(folder, [&](FakeAudio &a) {
            a.create = [&](const QByteArray &) {
                if (slow) QThread::msleep(1);
                return ++created, HSTREAM(0);
            };
        });
        QCOMPARE(created, 400);
        slow = true;
        s.child<QAbstractButton>("BitBtn1")->click();  // "播放" after a pass that opened nothing tries again
        QVERIFY(s.form->PassPending());
        // In the pause case this is the very button that started the pass: clicked while one is
        // pending, it must end that pass, not begin another.
        s.child<QAbstractButton>(button.toLatin1())->click();
        const int atCommand = created;
        // At about 1 ms for each open, a pass still alive would raise the count well within this
        // wait.
        QTest::qWait(100);
        QCOMPARE(created, atCommand);
        QVERIFY(!s.form->PassPending());
        QCOMPARE(s.panel(1), status);
        QVERIFY(!s.form->Timer2->isActive());
        // Nothing opened: "播放" tries again from there, rather than "playing" what never opened.
        s.child<QAbstractButton>("BitBtn1")->click();
        QVERIFY(s.form->PassPending());
        QCOMPARE(s.panel(1), QString("打开文件失败！"));
        QVERIFY(QTest::qWaitFor([&] { return !s.form->PassPending(); }, 10000));
        QVERIFY(!s.form->IsPlaying);
    }

    // What comes while a pass waits for its next slice joins it: what the search finds meanwhile is
    // tried, on the way or, once the pass has wrapped past the list's end, at its end; a row picked
    // meanwhile neither moves the pass nor makes it try an entry twice, and is selected again after it.
    void aPassMeetsWhatComesMeanwhile_data() {
        QTest::addColumn<QString>("meanwhile");
        for (const char *m : {"finds during the first pass", "finds after a pass wrapped", "a row picked"})
            QTest::newRow(m) << m;
    }
    void aPassMeetsWhatComesMeanwhile() {
        QFETCH(QString, meanwhile);
        QByteArrayList names;
        for (int i = 0; i < 300; ++i) names << "a" + QByteArray::number(i) + ".mp3";
        MusicFolder folder(names);
        QVERIFY(QDir(QFile::decodeName(folder.root)).mkdir("later"));
        QFile(QFile::decodeName(folder.root + "later/c.mp3")).open(QIODevice::WriteOnly);
        HeldListings held({folder.root + "later/"}, std::chrono::minutes(1));
        FakeAudio audio;
        // Only the first case needs the start-up pass slow, to step in midway. The other two let
        // it run through and slow down the pass they start themselves.
        bool slow = meanwhile == "finds during the first pass";
        QByteArray opens = "/later/c.mp3";
        audio.create = [&](const QByteArray &path) {
            if (slow) QThread::msleep(1);
            return path.endsWith(opens) ? HSTREAM(100) : HSTREAM(0);
        };
        TForm1 form(audio, {.executablePath = folder.exe(), .errorBox = [](const QString &) {}, .scan = held.options()});
        auto *view = form.findChild<QTableView *>("ListView1");
        // This lets events run until a pass is pending with its index in the range, from included
        // and to excluded, so what follows happens at a known stage of it.
        auto passAt = [&](int from, int to) {
            return QTest::qWaitFor([&] { return form.PassPending() && form.CurrentIndex >= from && form.CurrentIndex < to; }, 10000);
        };
        qsizetype mark = 0;
        if (meanwhile == "finds during the first pass") {
            QVERIFY(passAt(1, 100));
            held.letGoAll();
        } else {
            QVERIFY(QTest::qWaitFor([&] { return audio.calls.filter("Create").size() == 300 && !form.PassPending(); }, 10000));
            QVERIFY(!form.IsPlaying);
            slow = true;
            // Opens before this mark belong to the start-up pass and must not count as repeats in
            // the tally at the end.
            mark = audio.calls.size();
            // The callback reads opens by reference, so from here on the last of the 300 entries
            // succeeds and the pass has to run the full length of the list.
            if (meanwhile == "a row picked") opens = form.FileList->at(299);
            // The new pass starts from the selected row, 0 or 150.
            view->selectRow(meanwhile == "a row picked" ? 0 : 150);
            form.BitBtn1Click();
            if (meanwhile == "a row picked") {
                QVERIFY(passAt(20, 280));
                // Row 5 lies behind the pass, which is at 20 or beyond; if the selection moved it,
                // the entries from 5 on would be tried twice.
                view->selectRow(5);
            } else {
                QVERIFY(passAt(0, 50));  // wrapped: from 150 to the end, then on from the first
                held.letGoAll();
            }
        }
        QVERIFY(QTest::qWaitFor([&] { return !form.PassPending(); }, 10000));
        QVERIFY2(form.IsPlaying && form.CurrentFile.endsWith(opens), form.CurrentFile.constData());
        const QStringList tried = audio.calls.mid(mark).filter("Create");
        // Putting the names in a set drops repeats, so equal sizes mean that no entry was opened
        // twice.
        QCOMPARE(QSet<QString>(tried.begin(), tried.end()).size(), tried.size());
        // With a row picked, c.mp3 is never let go and the 300th entry opens. Otherwise all 300
        // fail and c.mp3 makes the 301st try.
        QCOMPARE(tried.size(), meanwhile == "a row picked" ? 300 : 301);
        // If nothing were selected, value(0) would give an invalid index with row -1, so the
        // comparison fails cleanly.
        if (meanwhile == "a row picked") QCOMPARE(view->selectionModel()->selectedRows().value(0).row(), 5);
    }

    void selectionRule() {
        MusicFolder folder({"a.mp3", "b.mp3", "c.mp3"});
        Started s(folder);
        auto *view = s.child<QTableView>("ListView1");
        view->selectRow(2);
        QCOMPARE(s.form->CurrentIndex, 2);
        view->clearSelection();  // only the losing row is reported: CurrentIndex stays
        QCOMPARE(s.form->CurrentIndex, 2);
        QCOMPARE(Stream, HSTREAM(100));  // selecting plays nothing
    }

    void secondsToHMS_data() {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");
        // The rows sit on either side of each carry, such as 59 and 60 or 3599 and 3600. Hours
        // grow past two digits (360000 s is 100 hours), and a negative time is shown as zero.
        const QList<std::pair<int, const char *>> rows = {
            {0, "00:00:00"}, {9, "00:00:09"}, {10, "00:00:10"}, {59, "00:00:59"}, {60, "00:01:00"},
            {185, "00:03:05"}, {3599, "00:59:59"}, {3600, "01:00:00"}, {36000, "10:00:00"},
            {360000, "100:00:00"}, {-5, "00:00:00"}};
        for (auto [s, t] : rows) QTest::addRow("%d", s) << s << QString(t);
    }
    void secondsToHMS() {
        QFETCH(int, seconds);
        QFETCH(QString, text);
        QCOMPARE(TForm1::SecondsToHMS(seconds), text);
    }
};

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
