// The sound device coming and going, on SDL's disk driver: a device that cannot be opened (its file in
// a folder that does not exist), one whose callbacks stop coming (a stalled server: one buffer every
// few seconds), and one that nothing is meant to play on. The engine and the player through it.
#include "Engine.h"
#include "Unit1.h"
#include "bass.h"
#include "support/EngineSession.h"
#include "support/Fixtures.h"

#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

class TestDevice : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString path(const QString &name) const { return dir_.filePath(name); }
    QString unwritable() const { return dir_.filePath("no-such-folder/device.raw"); }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        qputenv("SDL_AUDIODRIVER", "disk");
    }
    void init() { qputenv("SDL_DISKAUDIODELAY", "20"); }

    // No device at the first play: the play returns at once, the stream soon says it is stalled and
    // waits at its start, and a later play says so straight away; once a device can be opened it
    // plays from there, with no one asking again.
    void noDeviceThenADevice() {
        const QString file = path("waiting.wav");
        QVERIFY(fixtures::writeWav(file, 44100, 2, 44100, fixtures::ramp()));
        Session session(unwritable());
        QVERIFY(session.ok);
        const HSTREAM h = open(file);
        QVERIFY(h >= 45);
        QElapsedTimer played;
        played.start();
        BASS_ChannelPlay(h, FALSE);
        QVERIFY2(played.elapsed() < 50, "the play waited for the device");
        QVERIFY(QTest::qWaitFor([h] { return BASS_ChannelIsActive(h) == ENGINE_ACTIVE_STALLED; }, 2000));
        QVERIFY(!BASS_ChannelPlay(h, FALSE));
        QTest::qWait(1500);
        QCOMPARE(BASS_ChannelIsActive(h), ENGINE_ACTIVE_STALLED);  // still meant to play, not ended
        QCOMPARE(positionFrames(h, 4), 0);

        const QString capture = path("healed.raw");
        qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(capture));
        QVERIFY(QTest::qWaitFor([h] { return BASS_ChannelIsActive(h) == ENGINE_ACTIVE_PLAYING; }, 3000));
        QVERIFY(waitEnded(h));
        session.finish();
        const std::vector<int64_t> heard = heardRamp(Capture::read(capture));
        QVERIFY(!heard.empty());
        QCOMPARE(heard.front(), 0);
        QCOMPARE(heard.back(), 44099);
    }

    // A device whose callbacks stop (a stalled server) is given up within two seconds and another
    // opened once one answers: the stream goes on from what was heard, and nothing is skipped.
    void stalledDeviceIsReplaced() {
        const int frames = 3 * 44100;
        const QString file = path("stalled.wav");
        QVERIFY(fixtures::writeWav(file, 44100, 2, frames, fixtures::ramp()));
        Session session(path("stalled.raw"));
        const HSTREAM h = open(file);
        QVERIFY(h >= 45);
        qputenv("SDL_DISKAUDIODELAY", "4000");  // one buffer, then four seconds of nothing
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QVERIFY(QTest::qWaitFor([h] { return BASS_ChannelIsActive(h) == ENGINE_ACTIVE_STALLED; }, 3500));
        const int64_t held = positionFrames(h, 4);
        QTest::qWait(300);
        QCOMPARE(positionFrames(h, 4), held);  // nothing advances while there is no device

        qputenv("SDL_DISKAUDIODELAY", "20");  // the server answers again
        QVERIFY(QTest::qWaitFor([h] { return BASS_ChannelIsActive(h) == ENGINE_ACTIVE_PLAYING; }, 8000));
        QVERIFY(waitEnded(h));
        QCOMPARE(positionFrames(h, 4), frames);
        // What the lost device was sent may come twice; nothing is left out.
        const std::vector<int64_t> heard = heardRamp(session.finish());
        std::vector<bool> seen(frames, false);
        for (int64_t f : heard)
            if (f >= 0 && f < frames) seen[size_t(f)] = true;
        QVERIFY(std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }));
    }

    // Nothing meant to play for a few seconds: the device is closed and sent nothing more; the next
    // play opens it again and sounds.
    void silenceClosesTheDevice() {
        const QString file = path("short.wav");
        QVERIFY(fixtures::writeWav(file, 44100, 2, 44100 / 4, fixtures::tone(440, 44100)));
        const QString capture = path("idle.raw");
        Session session(capture);
        const HSTREAM h = open(file);
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QVERIFY(waitEnded(h));
        QTest::qWait(int(std::chrono::milliseconds(audio::Output::kIdleClose).count()) + 1500);
        const qint64 size = QFileInfo(capture).size();
        QTest::qWait(500);
        QCOMPARE(QFileInfo(capture).size(), size);  // the disk driver's device writes while open

        QVERIFY(BASS_ChannelPlay(h, FALSE));  // ended: plays again from the start, on a device opened anew
        QCOMPARE(BASS_ChannelIsActive(h), ENGINE_ACTIVE_PLAYING);
        QVERIFY(waitEnded(h));
        QVERIFY(session.finish().soundingFrames() > 0);  // the driver started its file afresh
    }

    // The player with no device: it says so where it shows what plays, stays on its entry instead of
    // skipping through the list, and plays once a device can be had.
    void playerSaysThereIsNoDevice() {
        QTemporaryDir music;
        for (const char *name : {"a", "b", "c"})
            QVERIFY(fixtures::writeWav(music.filePath(QString(name) + ".wav"), 44100, 2, 44100 * 3, fixtures::tone(440, 44100)));
        qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(unwritable()));
        qputenv("SDL_DISKAUDIODELAY", "93");  // a sound card's pace: the first entry lasts its three seconds
        TForm1 form(systemAudio(), {.executablePath = QFile::encodeName(music.filePath("qarvel"))});
        QVERIFY(QTest::qWaitFor([&] { return form.StatusPanel(1)->text() == "多媒体初始化错误！"; }, 3000));
        QVERIFY(form.IsPlaying);
        QTest::qWait(3000);
        QCOMPARE(form.CurrentIndex, 0);
        QCOMPARE(form.StatusPanel(1)->text(), QString("多媒体初始化错误！"));

        qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(path("player.raw")));
        QVERIFY(QTest::qWaitFor([&] { return form.StatusPanel(1)->text() == "正在播放：【1/3】"; }, 4000));
        QCOMPARE(systemAudio().BASS_ChannelIsActive(Stream), ENGINE_ACTIVE_PLAYING);
        audio::Engine::instance().shutdown();
    }
};

QTEST_MAIN(TestDevice)
#include "test_device.moc"
