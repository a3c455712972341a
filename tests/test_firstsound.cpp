// The player's first sound through the real engine: started from a folder of generated files, it
// plays the first one, and stepping plays the next; SDL's disk driver records what the device got.
#include "Engine.h"
#include "Unit1.h"
#include "support/Capture.h"
#include "support/Fixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestFirstSound : public QObject {
    Q_OBJECT
private slots:
    void playsTheFolderThroughTheEngine() {
        QTemporaryDir dir;
        qputenv("SDL_AUDIODRIVER", "disk");
        qputenv("SDL_DISKAUDIODELAY", "20");
        qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(dir.filePath("device.raw")));
        // One file in the folder, one below it: the folder's own file plays first.
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        QVERIFY(!fixtures::make(dir.path(), "first", "flac", 44100, 2, 0.6, fixtures::tone(440, 44100)).isEmpty());
        QVERIFY(!fixtures::make(dir.path() + "/sub", "second", "mp3", 22050, 1, 0.6, fixtures::tone(1000, 22050)).isEmpty());

        TForm1 form(systemAudio(), {QFile::encodeName(dir.filePath("qarvel")), {}});
        QCOMPARE(form.FileList->size(), 2);
        QVERIFY(Stream >= 45);
        QCOMPARE(ChannelInfo.freq, DWORD(44100));
        QCOMPARE(form.windowTitle(), QString("Qarvel媒体播放器 - first.flac"));
        QCOMPARE(systemAudio().BASS_ChannelIsActive(Stream), ENGINE_ACTIVE_PLAYING);
        QVERIFY(QTest::qWaitFor([] { return systemAudio().BASS_ChannelIsActive(Stream) == ENGINE_ACTIVE_STOPPED; }, 10000));

        form.NextTrack();
        QCOMPARE(ChannelInfo.freq, DWORD(22050));
        QCOMPARE(ChannelInfo.chans, DWORD(1));
        QVERIFY(QTest::qWaitFor([] { return systemAudio().BASS_ChannelIsActive(Stream) == ENGINE_ACTIVE_STOPPED; }, 10000));
        audio::Engine::instance().shutdown();

        Capture c = Capture::read(dir.filePath("device.raw"));
        const int64_t start = c.firstSounding();
        QVERIFY(start >= 0);
        // The first file's 440 Hz, then the second's 1000 Hz.
        QVERIFY(c.level(440, start + 2000, 11025) > 0.3);
        QVERIFY(c.level(1000, start + 2000, 11025) < 0.05);
        const int64_t end = c.lastSounding();
        QVERIFY(c.level(1000, end - 13000, 11025) > 0.3);
    }
};

QTEST_MAIN(TestFirstSound)
#include "test_firstsound.moc"
