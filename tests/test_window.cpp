// The main window's layout, the tray and the ways out, and the two secondary windows, with the engine
// scripted.
#include "Controls.h"
#include "support/Fixtures.h"
#include "support/Player.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs the message loop until something ends it, or fails after `ms`. Returns the loop's exit code.
int runLoop(int ms = 5000) {
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(ms);
    return QApplication::exec();
}

// Runs `whileShown` once `dialog` is up in its modal loop, then closes it.
void whileModal(QDialog *dialog, const std::function<void()> &whileShown) {
    QTimer::singleShot(0, dialog, [dialog, whileShown] {
        if (QTest::qWaitFor([dialog] { return dialog->isVisible(); }, 2000)) whileShown();
        dialog->accept();
    });
}

// The file information window's four texts as the main window's "信息" shows them.
QStringList information(Started &s) {
    QStringList texts;
    whileModal(Form3, [&] {
        texts = {Form3->Edit1->text(), Form3->Label3->text(), Form3->Label4->text(), Form3->Label5->text()};
    });
    s.form->BitBtn6Click();
    return texts;
}

// Counts the mouse presses that reach it.
class ClickCounter : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

// Takes the addresses the desktop would be asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    explicit UrlCatcher(QList<QUrl> &opened) : opened_(opened) {}
public slots:
    void open(const QUrl &url) { opened_ << url; }

private:
    QList<QUrl> &opened_;
};

// The window with a notification area, shown.
struct Shown : Started {
    explicit Shown(const MusicFolder &folder, bool tray = true) : Started(folder, {}, tray) {
        form->MenuItem1Click();
        (void)QTest::qWaitForWindowExposed(form.get());
    }
};

}  // namespace

class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void init() {
        Form2 = nullptr;
        Form3 = nullptr;
    }

    void layout_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<QList<int>>("labelLefts");
        QTest::newRow("design size") << 591 << QList<int>{10, 265, 521};
        QTest::newRow("wider") << 800 << QList<int>{10, 370, 730};
        QTest::newRow("narrower than the window goes: its narrowest") << 49 << QList<int>{10, 265, 521};
    }
    void layout() {
        QFETCH(int, width);
        QFETCH(QList<int>, labelLefts);
        MusicFolder folder({});
        Shown s(folder);
        s.form->resize(width, 640);
        QCOMPARE(s.child<QWidget>("TrackBar1")->geometry(), QRect(0, 78, std::max(width, 591) - 4, 25));
        QList<int> lefts, tops;
        for (const char *name : {"Label1", "Label2", "Label3"}) {
            lefts << s.child<QWidget>(name)->x();
            tops << s.child<QWidget>(name)->y();
        }
        QCOMPARE(lefts, labelLefts);
        QCOMPARE(tops, (QList<int>{59, 59, 59}));
        lefts.clear(), tops.clear();
        for (const char *name : {"BitBtn1", "BitBtn2", "BitBtn3", "BitBtn4", "BitBtn5", "BitBtn6"}) {
            lefts << s.child<QWidget>(name)->x();
            tops << s.child<QWidget>(name)->y();
        }
        QCOMPARE(lefts, (QList<int>{10, 105, 200, 295, 390, 485}));
        QCOMPARE(tops, (QList<int>{9, 9, 9, 9, 9, 9}));

        s.form->resize(width, 900);  // the height alone moves nothing
        QCOMPARE(s.child<QWidget>("Label2")->pos(), QPoint(labelLefts[1], 59));
        QCOMPARE(s.child<QWidget>("BitBtn6")->pos(), QPoint(485, 9));
    }

    void trayMenu() {
        MusicFolder folder({});
        Started s(folder);
        QStringList items;
        for (QAction *a : s.form->PopupMenu1->actions()) items << (a->isSeparator() ? "-" : a->text());
        QCOMPARE(items, (QStringList{"打开", "-", "关于", "-", "退出"}));
        QCOMPARE(s.form->PopupMenu1->defaultAction(), s.child<QAction>("MenuItem1"));
        QCOMPARE(s.form->TrayIcon1->contextMenu(), s.form->PopupMenu1);
    }

    // Minimised, the window hides and the tray icon stays; a double-click on the icon performs "打开",
    // which shows it again, normal and in front. The first showing is centred on the screen.
    void minimiseAndRestore() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder, {}, true);
        QVERIFY(!s.form->isVisible());
        QSignalSpy opened(s.child<QAction>("MenuItem1"), &QAction::triggered);
        emit s.form->TrayIcon1->activated(QSystemTrayIcon::Trigger);  // a single click does nothing
        QVERIFY(!s.form->isVisible());
        emit s.form->TrayIcon1->activated(QSystemTrayIcon::DoubleClick);
        QCOMPARE(opened.size(), 1);
        QVERIFY(QTest::qWaitForWindowActive(s.form.get()));
        const QPoint screenCentre = s.form->screen()->availableGeometry().center();
        QVERIFY((s.form->geometry().center() - screenCentre).manhattanLength() <= 8);  // frames differ
        QCOMPARE(s.selectedRows(), QList<int>{0});

        s.form->setWindowState(Qt::WindowMinimized);
        QVERIFY(!s.form->isVisible());
        QVERIFY(s.form->TrayIcon1->isVisible());
        emit s.form->TrayIcon1->activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(s.form->isVisible());
        QCOMPARE(s.form->windowState(), Qt::WindowNoState);
        QVERIFY(QTest::qWaitForWindowActive(s.form.get()));

        s.form->setWindowState(Qt::WindowMaximized);  // "打开" returns a maximised window to normal
        s.form->MenuItem1Click();
        QCOMPARE(s.form->windowState(), Qt::WindowNoState);
        QVERIFY(s.form->isVisible());
    }

    // The status bar's panels side by side as laid out: 160 pixels each for the clock and the state,
    // the rest of the bar for the file, with nothing of the bar's own between them.
    void statusPanelsInPlace() {
        MusicFolder folder({"a.mp3"});
        Started s(folder);
        s.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(s.form.get()));
        auto *bar = s.child<QWidget>("StatusBar1");
        QList<QRect> places;
        for (int i = 0; i < 3; ++i) {
            QLabel *panel = s.form->StatusPanel(i);
            places << QRect(panel->mapTo(bar, QPoint(0, 0)), panel->size());
        }
        QCOMPARE(places[0].left(), 0);
        QCOMPARE(places[1].left(), 160);
        QCOMPARE(places[2].left(), 320);
        QCOMPARE(places[2].right(), bar->width() - 1);
    }

    // The window gets no narrower than its commands and times need: shrunk, every button stays whole
    // inside it, and the times and the status panels stand apart.
    void narrowWindowKeepsEveryCommand() {
        MusicFolder folder({"a.mp3"});
        Started s(folder);
        s.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(s.form.get()));
        s.form->resize(300, 200);
        QTest::qWait(50);
        const QRect window = s.form->rect();
        for (const char *name : {"BitBtn1", "BitBtn2", "BitBtn3", "BitBtn4", "BitBtn5", "BitBtn6"}) {
            auto *button = s.child<QWidget>(name);
            const QRect place(button->mapTo(s.form.get(), QPoint(0, 0)), button->size());
            QVERIFY2(window.contains(place), name);
        }
        QVERIFY(s.child<QWidget>("Label1")->geometry().right() < s.child<QWidget>("Label2")->geometry().left());
        QVERIFY(s.child<QWidget>("Label2")->geometry().right() < s.child<QWidget>("Label3")->geometry().left());
        QVERIFY(s.child<QTableView>("ListView1")->height() > 40);  // a row or two at least
    }

    // The status panels keep their order and never overlap, however narrow their bar: each keeps its
    // width from the left while there is room, and those further right get less, down to nothing.
    void statusPanelsInANarrowBar_data() {
        QTest::addColumn<int>("width");
        for (int w : {600, 400, 300, 200, 100}) QTest::newRow(qPrintable(QString::number(w))) << w;
    }
    void statusPanelsInANarrowBar() {
        QFETCH(int, width);
        QWidget bar;
        bar.resize(width, 22);
        TStatusPanels row(&bar);
        QLabel panels[3];
        for (int i = 0; i < 3; ++i) row.addPanel(&panels[i], i < 2 ? 160 : 0);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        int left = 0;
        for (int i = 0; i < 3; ++i) {
            const QRect place(panels[i].mapTo(&bar, QPoint(0, 0)), panels[i].size());
            QCOMPARE(place.left(), left);
            QVERIFY2(place.right() < width, qPrintable(QString("panel %1 ends at %2").arg(i).arg(place.right())));
            left += place.width();
        }
        QCOMPARE(panels[0].width(), std::min(160, width));
        QCOMPARE(left, width);
    }

    // No notification area at start: the window waits a few seconds for one before it shows itself,
    // and stays hidden when one comes meanwhile (a panel that starts just after the program). The
    // icon is made when one comes, or once the wait is over.
    void windowWaitsForALatePanel_data() {
        QTest::addColumn<int>("trayAfterMs");  // -1: none comes
        QTest::addColumn<bool>("shown");
        QTest::newRow("a panel a second late") << 1000 << false;
        QTest::newRow("no panel") << -1 << true;
    }
    void windowWaitsForALatePanel() {
        QFETCH(int, trayAfterMs);
        QFETCH(bool, shown);
        MusicFolder folder({"a.mp3"});
        Started s(folder, {}, false);
        s.form->ShowUnlessTrayComes();
        QVERIFY(!s.form->isVisible());
        // The toolkit fixes the icon's protocol when it makes the icon: made now, it would never reach a
        // StatusNotifierItem host that comes later.
        QVERIFY(!s.form->TrayIcon1);
        if (trayAfterMs >= 0) QTimer::singleShot(trayAfterMs, [&] { s.trayNow = true; });
        QTest::qWait(2000);
        QVERIFY(!s.form->isVisible());  // still waiting, whatever comes
        QCOMPARE(bool(s.form->TrayIcon1), !shown);
        QTest::qWait(1500);
        QCOMPARE(s.form->isVisible(), shown);
        QVERIFY(s.form->TrayIcon1);  // a tray that comes even later takes it
        QCOMPARE(s.tip(), "Qarvel媒体播放器 - a.mp3");
        if (!shown) return;
        // The window shown for want of a tray: minimised, it stays on the task bar until a tray comes,
        // and from then on minimising hides it to the icon.
        QVERIFY(QTest::qWaitForWindowExposed(s.form.get()));
        s.form->setWindowState(Qt::WindowMinimized);
        QVERIFY(s.form->isVisible());
        s.form->setWindowState(Qt::WindowNoState);
        s.trayNow = true;
        s.form->setWindowState(Qt::WindowMinimized);
        QVERIFY(!s.form->isVisible());
    }

    // A StatusNotifierItem host has no double-click: its one "activate" for the primary click opens
    // the window as the double-click does on an XEmbed tray.
    void statusNotifierActivateOpens() {
        MusicFolder folder({"a.mp3"});
        Started s(folder, {}, true, true);
        QSignalSpy opened(s.child<QAction>("MenuItem1"), &QAction::triggered);
        emit s.form->TrayIcon1->activated(QSystemTrayIcon::Trigger);
        QCOMPARE(opened.size(), 1);
        QVERIFY(s.form->isVisible());
    }

    void minimiseWithoutTrayStaysReachable() {
        MusicFolder folder({});
        Shown s(folder, false);
        s.form->setWindowState(Qt::WindowMinimized);
        QVERIFY(s.form->isVisible());
        QVERIFY(s.form->windowState() & Qt::WindowMinimized);
    }

    // The close box stops playback, lets go of the playlist and ends the program; nothing that can
    // still happen before the end touches the playlist.
    void closeStopsThenEnds() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Shown s(folder);
        s.audio.take();
        QTimer::singleShot(0, s.form.get(), [&] { s.form->close(); });
        QCOMPARE(runLoop(), 0);
        QCOMPARE(s.audio.take(), QStringList{"Stop(100)"});
        QCOMPARE(s.panel(1), QString("停止播放"));
        QVERIFY(!s.form->FileList);
        QCOMPARE(s.rows(), 0);

        s.form->Timer2Timer();
        s.form->Timer3Timer();
        s.form->BitBtn1Click();
        s.form->BitBtn3Click();
        s.form->ListView1DblClick();
        QVERIFY(s.audio.calls.isEmpty());
    }

    void exitEndsWithoutStopping() {
        MusicFolder folder({"a.mp3"});
        Shown s(folder);
        s.audio.take();
        QTimer::singleShot(0, s.child<QAction>("MenuItem2"), &QAction::trigger);
        QCOMPARE(runLoop(), 0);
        QVERIFY(s.audio.calls.isEmpty());
        QVERIFY(s.form->FileList && s.form->FileList->size() == 1);
        QVERIFY(s.form->IsPlaying);
        QVERIFY(s.form->isVisible());  // not closed either
    }

    void information() {
        MusicFolder folder({"a.flac", "b.mp3"});
        Started s(folder, [](FakeAudio &a) {
            a.lengthSeconds[100] = 205.9;
            a.lengthSeconds[101] = 61.2;
            a.formats[101] = {22050, 1};
        });
        TForm3 form3(s.form.get());
        Form3 = &form3;
        const QByteArray first = s.form->FileList->at(0), second = s.form->FileList->at(1);
        const QStringList firstTexts{QString::fromUtf8(first), "采样频率：44100 Hz", "音频声道：2", "音频时长：00:03:25"};
        QCOMPARE(::information(s), firstTexts);
        QCOMPARE(::information(s), firstTexts);  // twice in a row: the same, nothing appended
        s.form->NextTrack();
        QCOMPARE(::information(s), (QStringList{QString::fromUtf8(second), "采样频率：22050 Hz", "音频声道：1", "音频时长：00:01:01"}));
        QCOMPARE(form3.Label1->text(), QString("文件名："));
    }

    void informationBeforeAnyOpen() {
        MusicFolder folder({});
        Started s(folder);
        TForm3 form3(s.form.get());
        Form3 = &form3;
        QCOMPARE(::information(s), (QStringList{"", "采样频率：0 Hz", "音频声道：0", "音频时长：00:00:00"}));
    }

    // The stream whose name ChannelInfo holds is freed and nothing opened since (the next file is
    // gone): the window shows the last file opened, from the player's own copy of its name.
    void informationAfterTheStreamIsFreed() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder);
        TForm3 form3(s.form.get());
        Form3 = &form3;
        const QByteArray opened = s.form->FileList->at(0);
        QFile::remove(QFile::decodeName(s.form->FileList->at(1)));
        s.form->NextTrack();
        QVERIFY(s.audio.calls.contains("Free(100)"));
        QCOMPARE(::information(s).first(), QString::fromUtf8(opened));
    }

    // "打开" with a file that cannot be decoded while another plays: the window, its icon and "信息"
    // describe that file, not the one before it.
    void informationAfterAFailedOpen() {
        MusicFolder folder({"a.mp3"});
        MusicFolder elsewhere({"坏.mp3"});
        Started s(folder, [](FakeAudio &a) { a.formats[100] = {48000, 6}; });
        TForm3 form3(s.form.get());
        Form3 = &form3;
        s.audio.create = [](const QByteArray &path) { return path.endsWith("坏.mp3") ? HSTREAM(0) : HSTREAM(101); };
        const QByteArray bad = elsewhere.root + "坏.mp3";
        s.form->OpenFile(bad);
        QCOMPARE(s.panel(1), QString("打开文件失败！"));
        QCOMPARE(s.form->windowTitle(), QString("Qarvel媒体播放器 - 坏.mp3"));
        QCOMPARE(s.tip(), QString("Qarvel媒体播放器 - 坏.mp3"));
        QCOMPARE(s.panel(2), QFile::decodeName(bad));
        QCOMPARE(::information(s), (QStringList{QFile::decodeName(bad), "采样频率：0 Hz", "音频声道：0", "音频时长：00:00:00"}));
    }

    // A file's name is only text, wherever the window shows it: written as it is, never read as markup,
    // an entity or a picture to load, which would open whatever file the name points at (a FIFO would
    // hold the window for good). The window is drawn, so that whatever a label would load is loaded.
    void namesAreOnlyText_data() {
        QTest::addColumn<QByteArray>("name");
        // @ stands for the path of a folder beside it with each "/" written "&#47;", which markup reads
        // as "/".
        QTest::newRow("a picture") << QByteArray("<img src=@pic.png height=20>.mp3");
        QTest::newRow("a FIFO") << QByteArray("<img src=@fifo>.mp3");
        QTest::newRow("font and break") << QByteArray("<font size=7 color=red>big<br>.mp3");
        QTest::newRow("entities") << QByteArray("&lt;b&gt; &amp; &#20320;.mp3");
        QTest::newRow("not UTF-8") << QByteArray("\xb2\xe2\xca\xd4 <b>.mp3");
        QTest::newRow("control characters") << QByteArray("\x1b[31m\a\xe2\x80\xae<i>x.mp3");
    }
    void namesAreOnlyText() {
        QFETCH(QByteArray, name);
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path()) + "/";
        // The picture and the FIFO in a folder of a short path, so that a name holding it stays within
        // the 255 bytes a name may have, wherever the tests' folders are.
        QTemporaryDir beside("/tmp/q-XXXXXX");
        const QByteArray there = QFile::encodeName(beside.path()) + "/";
        name.replace("@", QByteArray(there).replace("/", "&#47;"));
        QFile picture(beside.filePath("pic.png"));
        QVERIFY(picture.open(QIODevice::WriteOnly) && picture.write(fixtures::pngPicture()) > 0);
        picture.close();
        QVERIFY(mkfifo((there + "fifo").constData(), 0600) == 0);
        QVERIFY(::close(::open((root + name).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) == 0);
        // Whatever opens the picture is told; whatever opens the FIFO is let through, and told.
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(watch, (there + "pic.png").constData(), IN_OPEN);
        std::atomic<bool> done{false}, fifoOpened{false};
        std::thread writer([&] {
            while (!done)
                if (const int fd = ::open((there + "fifo").constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                    fifoOpened = true, ::close(fd);
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        auto stop = qScopeGuard([&] {
            done = true;
            writer.join();
            ::close(watch);
        });

        MusicFolder folder({});
        Started s(folder);
        TForm3 form3(s.form.get());
        Form3 = &form3;
        s.form->OpenFile(root + name);
        s.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(s.form.get()));
        s.form->grab();
        const QString shown = QFile::decodeName(name), path = QFile::decodeName(root + name);
        QCOMPARE(s.panel(2), path);
        QCOMPARE(s.form->windowTitle(), "Qarvel媒体播放器 - " + shown);
        QCOMPARE(s.cell(0, 1), shown);
        QCOMPARE(s.tip(), "Qarvel媒体播放器 - " + shown);
        QStringList information;
        whileModal(Form3, [&] {
            form3.grab();
            information << form3.Edit1->text();
        });
        s.form->BitBtn6Click();
        QCOMPARE(information, QStringList{path});
        char events[4096];
        QVERIFY2(read(watch, events, sizeof events) <= 0, "the picture a name points at was opened");
        QVERIFY2(!fifoOpened, "the FIFO a name points at was opened");
    }

    void aboutWindow() {
        MusicFolder folder({});
        Started s(folder);
        TForm2 form2(s.form.get());
        Form2 = &form2;
        QCOMPARE(form2.windowTitle(), QString("关于 Qarvel媒体播放器"));
        QCOMPARE(form2.BtnOK->pos(), QPoint(177, 296));
        const QString text = form2.Label1->text();
        QCOMPARE(text.count("\n"), text.count("\r\n"));
        const QStringList lines = text.split("\r\n");
        QCOMPARE(lines.size(), 19);
        const QStringList expected{
            "名    称：Qarvel媒体播放器",
            "版    本：1.0.0.0",
            QString("网    站：") + AboutWebSite,
            QString("电子邮件：") + AboutEmail,
            QString("企鹅号码：") + AboutImNumber,
            "说    明：本软件是绿色软件，任何人可以随意复制",
            "传播。将本软件放进音乐目录，打开后会自动搜索整",
            "个目录及子目录中的音频文件并自动播放。软件会自",
            "动按照列表进行循环播放。软件暂不支持保存载入播",
            "放列表。"};
        for (int i = 0; i < 19; ++i) QCOMPARE(lines[i], i % 2 ? QString() : expected[i / 2]);
        QVERIFY(!form2.Label1->wordWrap());
        QCOMPARE(form2.Label1->cursor().shape(), Qt::PointingHandCursor);

        // Shown twice, and asked for again while up: the same text, and the request returns at once.
        // Shown, the label covers the whole block.
        // The main window was never shown: the About window comes up centred on the screen, not at the
        // corner where the unplaced main window would have it.
        bool askedAgain = false;
        QSize shownSize;
        QPoint offCentre;
        whileModal(&form2, [&] {
            shownSize = form2.Label1->size();
            offCentre = form2.frameGeometry().center() - form2.screen()->availableGeometry().center();
            s.form->MenuItem3Click();
            askedAgain = form2.isVisible();
        });
        s.form->MenuItem3Click();
        QVERIFY2(offCentre.manhattanLength() <= 8, qPrintable(QString("%1,%2").arg(offCentre.x()).arg(offCentre.y())));
        QVERIFY(askedAgain);
        QVERIFY(shownSize.height() > 19 * 12 && shownSize.width() > 300);
        whileModal(&form2, [] {});
        s.form->MenuItem3Click();
        QCOMPARE(form2.Label1->text(), text);
    }

    // While 关于, 信息, the open dialog or an error box is up, the tray icon still takes the click that
    // opens its menu (with 退出 in it): the dialogs hold the main window only. A window of no parent, as
    // the icon's own is in an XEmbed tray, stands in for the icon.
    void trayAnswersWhileADialogIsUp_data() {
        QTest::addColumn<QString>("dialog");
        for (const char *d : {"关于", "信息", "打开", "错误"}) QTest::newRow(d) << QString(d);
    }
    void trayAnswersWhileADialogIsUp() {
        QFETCH(QString, dialog);
        MusicFolder folder({"a.mp3"});
        Started s(folder);
        TForm2 form2(s.form.get());
        TForm3 form3(s.form.get());
        Form2 = &form2, Form3 = &form3;
        ClickCounter icon;
        icon.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        icon.resize(22, 22);
        icon.show();
        QVERIFY(QTest::qWaitForWindowExposed(&icon));

        bool up = false;
        const auto clickTheIcon = [&] {
            up = QApplication::activeModalWidget() != nullptr;
            // Through the window system, where a modal window blocks what it holds.
            QTest::mouseClick(icon.windowHandle(), Qt::RightButton, {}, QPoint(11, 11));
            QApplication::activeModalWidget()->close();
        };
        QTimer::singleShot(0, s.form.get(), [&] {
            (void)QTest::qWaitFor([] { return QApplication::activeModalWidget() && QApplication::activeModalWidget()->isVisible(); }, 3000);
            clickTheIcon();
        });
        if (dialog == "关于") s.form->MenuItem3Click();
        if (dialog == "信息") s.form->BitBtn6Click();
        if (dialog == "打开") {
            s.openDialog = [](QFileDialog &d) { return d.exec() == QDialog::Accepted; };
            s.form->BitBtn5Click();
        }
        if (dialog == "错误") s.form->ErrorBox("错误");
        QVERIFY(up);
        QCOMPARE(icon.presses, 1);
    }

    // The keyboard reaches every command: Tab leaves the list for the seek bar, then the six buttons in
    // turn, rather than moving the list's selection cell by cell.
    void tabReachesEveryCommand() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder);
        s.form->show();
        QVERIFY(QTest::qWaitForWindowActive(s.form.get()));
        auto *list = s.child<QWidget>("ListView1");
        list->setFocus();
        QStringList order;
        for (int i = 0; i < 7; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(order, (QStringList{"TrackBar1", "BitBtn1", "BitBtn2", "BitBtn3", "BitBtn4", "BitBtn5", "BitBtn6"}));
        QCOMPARE(s.selectedRows(), QList<int>{0});
    }

    // A click anywhere on the text opens the web site; Enter closes the window through its button.
    void aboutClickAndEnter() {
        TForm2 form2;
        QList<QUrl> opened;
        UrlCatcher catcher(opened);
        QDesktopServices::setUrlHandler("https", &catcher, "open");
        int result = -1;
        QTimer::singleShot(0, &form2, [&] {
            QTest::mouseClick(form2.Label1, Qt::LeftButton, {}, QPoint(20, form2.Label1->height() - 5));
            QTest::keyClick(&form2, Qt::Key_Return);
        });
        result = form2.exec();
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(opened, QList<QUrl>{QUrl(AboutWebSite)});
        QCOMPARE(result, int(QDialog::Accepted));
    }
};

QTEST_MAIN(TestWindow)
#include "test_window.moc"
