// Leaving the program while a file plays, each time in a process of its own started as the program
// starts: "退出" and the close box both end it with a clean exit, through the destruction of the windows
// and the engine, and the sound ends with the process. A termination signal ends it too.
#include "Engine.h"
#include "Fonts.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"
#include "support/Capture.h"
#include "support/Fixtures.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstring>

namespace {

// The program's own start, then "退出" or the close box after a second and a half of playing.
int runProgram(int argc, char **argv) {
    const QByteArray how = argv[2], folder = argv[3];
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    installFontFallbacks();
    TForm1 form1(systemAudio(), {.executablePath = folder + "/qarvel", .trayAvailable = [] { return true; }});
    Form1 = &form1;
    TForm2 form2(&form1);
    Form2 = &form2;
    TForm3 form3(&form1);
    Form3 = &form3;
    form1.MenuItem1Click();
    QTimer::singleShot(1500, &form1, [&] {
        if (how == "quit") form1.MenuItem2Click();
        else if (how == "close") form1.close();
        else std::printf("playing\n"), std::fflush(stdout);
    });
    const int result = QApplication::exec();
    std::printf("left the loop, playing=%d\n", int(form1.IsPlaying));
    std::fflush(stdout);
    return result;
}

}  // namespace

class TestExit : public QObject {
    Q_OBJECT
private slots:
    void terminationSignalEndsIt();
    void leavesCleanly_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("stillPlaying");  // "退出" does not stop playback first
        QTest::newRow("退出") << "quit" << true;
        QTest::newRow("close box") << "close" << false;
    }
    void leavesCleanly() {
        QFETCH(QString, how);
        QFETCH(bool, stillPlaying);
        QTemporaryDir dir;
        QVERIFY(!fixtures::make(dir.path(), "long", "wav", 44100, 2, 20.0, fixtures::tone(440, 44100)).isEmpty());
        const QString device = dir.filePath("device.raw");

        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("SDL_AUDIODRIVER", "disk");
        env.insert("SDL_DISKAUDIODELAY", QString::number(audio::Engine::kDeviceFrames * 1000 / 44100));  // a sound card's pace
        env.insert("SDL_DISKAUDIOFILE", device);
        program.setProcessEnvironment(env);
        program.start(QCoreApplication::applicationFilePath(), {"program", how, dir.path()});
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(QString(program.readAllStandardOutput()).trimmed(),
                 QString("left the loop, playing=%1").arg(int(stillPlaying)));

        // It played, and the device was closed soon after the window went: nothing plays on.
        const Capture c = Capture::read(device);
        QVERIFY(c.soundingFrames() > Capture::kRate);
        QVERIFY2(c.frames() < 3 * Capture::kRate, qPrintable(QString("%1 s written").arg(double(c.frames()) / Capture::kRate)));
    }
};

// Whoever ends the session ends the program with SIGTERM; nothing in it may swallow the signal.
void TestExit::terminationSignalEndsIt() {
    QTemporaryDir dir;
    QVERIFY(!fixtures::make(dir.path(), "long", "wav", 44100, 2, 20.0, fixtures::tone(440, 44100)).isEmpty());
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("SDL_AUDIODRIVER", "dummy");
    program.setProcessEnvironment(env);
    program.start(QCoreApplication::applicationFilePath(), {"program", "signal", dir.path()});
    QVERIFY(program.waitForReadyRead(10000));  // it plays
    program.terminate();
    QVERIFY(program.waitForFinished(2000));
    QCOMPARE(program.exitStatus(), QProcess::CrashExit);
}

int main(int argc, char **argv) {
    if (argc == 4 && !std::strcmp(argv[1], "program")) return runProgram(argc, argv);
    QCoreApplication app(argc, argv);
    TestExit test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_exit.moc"
