// The engine through its contract, with real decoding of generated files and the sound captured from
// SDL's disk driver: what reaches the device is what these tests read.
#include "AudioApi.h"
#include "Engine.h"
#include "bass.h"
#include "support/Capture.h"
#include "support/EngineSession.h"
#include "support/Fixtures.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks that `heard` runs 0, 1, ... up to some k, then jumps to `jumpTo` (if >= 0) and runs to last.
void verifyRun(const std::vector<int64_t> &heard, int64_t jumpTo, int64_t last) {
    QVERIFY(!heard.empty());
    QCOMPARE(heard.front(), 0);
    size_t i = 1;
    while (i < heard.size() && heard[i] == heard[i - 1] + 1) ++i;
    if (jumpTo >= 0) {
        QVERIFY2(i < heard.size(), "no jump in the heard frames");
        QCOMPARE(heard[i], jumpTo);
        ++i;
        while (i < heard.size() && heard[i] == heard[i - 1] + 1) ++i;
    }
    QCOMPARE(i, heard.size());  // nothing repeated, skipped or out of order
    QCOMPARE(heard.back(), last);
}

}  // namespace

class TestEngine : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString capture(const char *name) const { return dir_.filePath(QString(name) + ".raw"); }
    QString fixture(const char *name, const char *format, int rate, int channels, double seconds,
                    const fixtures::Signal &signal) {
        return fixtures::make(dir_.path(), name, format, rate, channels, seconds, signal);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        qputenv("SDL_AUDIODRIVER", "disk");
        // 20 ms per 93 ms device buffer: playback runs about 4.6 times faster than real time.
        qputenv("SDL_DISKAUDIODELAY", "20");
    }

    void versionAndDeadHandles() {
        QCOMPARE(BASS_GetVersion() >> 16, DWORD(0x0204));
        QString wav = fixture("plain", "wav", 44100, 2, 0.2, fixtures::tone(440, 44100));
        QCOMPARE(open(wav), HSTREAM(0));  // no device yet: every creation fails

        BASS_CHANNELINFO info{};
        for (DWORD h : {DWORD(0), DWORD(44), DWORD(0x7fffffff)}) {
            QVERIFY(!BASS_StreamFree(h));
            QVERIFY(!BASS_ChannelGetInfo(h, &info));
            QCOMPARE(BASS_ChannelGetLength(h, ENGINE_POS_BYTES), ENGINE_FAILED);
            QVERIFY(BASS_ChannelBytes2Seconds(h, 4) < 0);
            QCOMPARE(BASS_ChannelSeconds2Bytes(h, 1.0), ENGINE_FAILED);
            QVERIFY(!BASS_ChannelPlay(h, FALSE));
            QVERIFY(!BASS_ChannelPause(h));
            QVERIFY(!BASS_ChannelStop(h));
            QCOMPARE(BASS_ChannelIsActive(h), ENGINE_ACTIVE_STOPPED);
            QCOMPARE(BASS_ChannelGetPosition(h, ENGINE_POS_BYTES), ENGINE_FAILED);
            QVERIFY(!BASS_ChannelSetPosition(h, 0, ENGINE_POS_BYTES));
        }
    }

    void initFailsQuietlyWithoutDevice() {
        qputenv("SDL_AUDIODRIVER", "no-such-driver");
        QVERIFY(!BASS_Init(-1, kDeviceRate, 0, nullptr, nullptr));
        QString wav = fixture("nodevice", "wav", 44100, 2, 0.2, fixtures::tone(440, 44100));
        QCOMPARE(open(wav), HSTREAM(0));
        qputenv("SDL_AUDIODRIVER", "disk");
    }

    void playsEveryFormat_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<bool>("exactLength");
        QTest::newRow("mp3") << "mp3" << 44100 << 2 << true;
        QTest::newRow("flac") << "flac" << 44100 << 2 << true;
        QTest::newRow("wav") << "wav" << 44100 << 2 << true;
        QTest::newRow("wma") << "wma" << 44100 << 2 << false;  // ASF records a rounded duration
        QTest::newRow("ape") << "ape" << 44100 << 2 << true;
        QTest::newRow("mono 22050 Hz wav") << "wav" << 22050 << 1 << true;
        QTest::newRow("5.1 48 kHz flac") << "flac" << 48000 << 6 << true;
    }
    void playsEveryFormat() {
        QFETCH(QString, format);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(bool, exactLength);
        const double seconds = 1.5, hz = 1000;
        QString file = fixture(QTest::currentDataTag(), qPrintable(format), rate, channels, seconds,
                               fixtures::tone(hz, rate));
        QVERIFY(!file.isEmpty());

        Session session(capture(QTest::currentDataTag()));
        QVERIFY(session.ok);
        HSTREAM h = open(file);
        QVERIFY(h >= 45);
        BASS_CHANNELINFO info{};
        QVERIFY(BASS_ChannelGetInfo(h, &info));
        QCOMPARE(info.freq, DWORD(rate));
        QCOMPARE(info.chans, DWORD(channels));
        QCOMPARE(QByteArray(info.filename), QFile::encodeName(file));

        const QWORD length = BASS_ChannelGetLength(h, ENGINE_POS_BYTES);
        const QWORD expected = QWORD(seconds * rate) * channels * 2;
        if (exactLength)
            QCOMPARE(length, expected);
        else
            QVERIFY2(std::abs(double(length) - double(expected)) < 0.05 * double(expected), qPrintable(QString::number(length)));

        qint64 before = session.bytesWritten();
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QCOMPARE(BASS_ChannelIsActive(h), ENGINE_ACTIVE_PLAYING);
        QVERIFY(waitEnded(h));
        // The end is reported only once the last sample has gone to the device: the capture already
        // holds the whole stream (less what stdio and one device buffer may still hold back).
        qint64 streamBytes = qint64(seconds * kDeviceRate) * 4;
        QVERIFY2(session.bytesWritten() + 8192 + 16384 >= before + streamBytes, "end reported early");

        Capture c = session.finish();
        int64_t from = c.firstSounding(), count = c.lastSounding() - from;
        QVERIFY(from >= 0);
        QVERIFY2(std::abs(double(count) - seconds * kDeviceRate) < 0.05 * seconds * kDeviceRate,
                 qPrintable(QString::number(count)));
        double wanted = c.level(hz, from, count);
        QVERIFY2(wanted > 0.3, qPrintable(QString::number(wanted)));  // the tone is at about 0.49
        QVERIFY(c.level(hz * 2, from, count) < wanted / 20);  // not an octave off: right pitch
        QVERIFY(c.level(hz / 2, from, count) < wanted / 20);
    }

    // The device opens at the first play, so no silence from start-up waits ahead of the first sound.
    // At most one buffer may: SDL starts the device paused, and its thread can write a buffer of
    // silence before the play unpauses it.
    // What each format's own tags say reaches the player as they were written, the cover as its bytes;
    // an untagged file says nothing.
    void tagsOfEachFormat_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("cover");  // whether the format's tags hold a picture
        QTest::addColumn<QStringList>("texts");
        // Accented Latin, with the pairs of accented letters that GBK text also has, stays as it is.
        const QStringList chinese{"夜曲", "周杰伦", "十一月的萧邦"}, latin{"Canção do Coração", "João Gilberto", "Süße Größe"};
        for (const auto &[texts, language] : {std::pair{chinese, "Chinese"}, std::pair{latin, "Latin"}}) {
            QTest::newRow(qPrintable(QString("mp3, ID3v2, ") + language)) << "mp3" << true << texts;
            QTest::newRow(qPrintable(QString("flac, Vorbis comments, ") + language)) << "flac" << true << texts;
            QTest::newRow(qPrintable(QString("wma, ASF attributes, ") + language)) << "wma" << false << texts;
            QTest::newRow(qPrintable(QString("wav, RIFF INFO, ") + language)) << "wav" << false << texts;
            QTest::newRow(qPrintable(QString("ape, APEv2, ") + language)) << "ape" << true << texts;
        }
    }
    void tagsOfEachFormat() {
        QFETCH(QString, format);
        QFETCH(bool, cover);
        QFETCH(QStringList, texts);
        const QString name = QString("tagged-%1-%2").arg(format).arg(qHash(texts.first()));
        const QString file = fixture(qPrintable(name), qPrintable(format), 44100, 2, 0.5, fixtures::tone(440, 44100));
        const QString bare = fixture(qPrintable("bare-" + format), qPrintable(format), 44100, 2, 0.5,
                                     fixtures::tone(440, 44100));
        const fixtures::TagSet tags{texts[0], texts[1], texts[2], 7, fixtures::pngPicture()};
        QVERIFY(fixtures::writeTags(file, format, tags));

        Session session(capture(qPrintable(name)));
        QVERIFY(session.ok);
        const HSTREAM h = open(file);
        QVERIFY(h);
        const auto got = systemAudio().ChannelGetTags(h);
        QVERIFY(got);
        QCOMPARE(QString::fromStdString(got->title), tags.title);
        QCOMPARE(QString::fromStdString(got->artist), tags.artist);
        QCOMPARE(QString::fromStdString(got->album), tags.album);
        QCOMPARE(got->track, 7);
        QCOMPARE(QByteArray::fromStdString(got->cover), cover ? tags.cover : QByteArray());
        QCOMPARE(QString::fromStdString(got->coverType), cover ? QString("png") : QString());

        const HSTREAM plain = open(bare);
        QVERIFY(plain);
        QVERIFY(systemAudio().ChannelGetTags(plain)->empty());
        QVERIFY(BASS_StreamFree(plain));
        QVERIFY(BASS_StreamFree(h));
        QVERIFY(!systemAudio().ChannelGetTags(h));
    }

    void firstSoundLeadsTheDevice() {
        QString file = fixture("lead", "wav", kDeviceRate, 2, 0.5, fixtures::ramp());
        QVERIFY(!file.isEmpty());
        Session session(capture("lead"));
        QVERIFY(session.ok);
        HSTREAM h = open(file);
        QVERIFY(h >= 45);
        QTest::qWait(200);
        QCOMPARE(session.bytesWritten(), 0);  // nothing was sent before there was something to play
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QVERIFY(waitEnded(h));
        Capture c = session.finish();
        const int64_t first = c.firstSounding();
        QVERIFY2(first >= 0 && first <= audio::Engine::kDeviceFrames, qPrintable(QString::number(first)));
        QCOMPARE(fixtures::rampIndex(c.left(first), c.right(first)), 0);
    }

    // Pause and stop hold the position and take nothing further from the stream; play resumes exactly.
    void pauseAndStopResumeExactly() {
        const int frames = 3 * 44100;
        QString wav = fixture("ramp-pause", "wav", 44100, 2, 3.0, fixtures::ramp());
        Session session(capture("pause"));
        HSTREAM h = open(wav);
        QVERIFY(h);

        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QTest::qWait(100);
        QVERIFY(BASS_ChannelPause(h));
        QCOMPARE(BASS_ChannelIsActive(h), ENGINE_ACTIVE_PAUSED);
        QTest::qWait(60);  // let the device drain what it held
        int64_t held = positionFrames(h, 4);
        QTest::qWait(150);
        QCOMPARE(positionFrames(h, 4), held);
        QVERIFY(held > 0);

        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QTest::qWait(100);
        QVERIFY(BASS_ChannelStop(h));
        QCOMPARE(BASS_ChannelIsActive(h), ENGINE_ACTIVE_STOPPED);
        QTest::qWait(60);
        held = positionFrames(h, 4);
        QTest::qWait(150);
        QCOMPARE(positionFrames(h, 4), held);

        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QVERIFY(waitEnded(h));
        QCOMPARE(positionFrames(h, 4), frames);
        verifyRun(heardRamp(session.finish()), -1, frames - 1);
    }

    void seekLandsOnTheSample_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("state");
        for (const char *format : {"wav", "flac", "ape"})
            for (const char *state : {"playing", "paused", "stopped"})
                QTest::addRow("%s %s", format, state) << format << state;
    }
    void seekLandsOnTheSample() {
        QFETCH(QString, format);
        QFETCH(QString, state);
        const int frames = 3 * 44100, target = 77777;
        QString file = fixture(qPrintable("ramp-seek-" + format), qPrintable(format), 44100, 2, 3.0,
                               fixtures::ramp());
        Session session(capture(QTest::currentDataTag()));
        HSTREAM h = open(file);
        QVERIFY(h);
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QTest::qWait(100);
        if (state == "paused") BASS_ChannelPause(h);
        if (state == "stopped") BASS_ChannelStop(h);

        QVERIFY(BASS_ChannelSetPosition(h, QWORD(target) * 4, ENGINE_POS_BYTES));
        QCOMPARE(positionFrames(h, 4), target);
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QVERIFY(waitEnded(h));
        verifyRun(heardRamp(session.finish()), target, frames - 1);
    }

    // In every format, lossy ones too, a seek plays the very samples that a play from the start gives
    // at that place: an MP3 decoder's delay and WMA's silent first packets would put the sound tens of
    // milliseconds away from the position.
    void seekPlaysWhatThePlaceHolds_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("slack");  // frames the file's clock cannot tell apart
        for (const char *format : {"mp3", "flac", "ape", "wav"}) QTest::newRow(format) << format << 0;
        QTest::newRow("wma") << "wma" << 44100 / 1000;  // ASF's clock counts milliseconds
    }
    void seekPlaysWhatThePlaceHolds() {
        QFETCH(QString, format);
        QFETCH(int, slack);
        const fixtures::Signal sweep = fixtures::sweep(300, 3000, 3.0, 44100);
        // Never silent, so that a capture's first sounding frame is the first one played.
        QString file = fixture(qPrintable("dc-sweep-" + format), qPrintable(format), 44100, 2, 3.0,
                               [sweep](int64_t f, int c) { return int16_t(sweep(f, c) / 4 + 6000); });
        QVERIFY(!file.isEmpty());
        auto play = [&](int64_t target) {
            Session session(capture(qPrintable(format + QString::number(target))));
            HSTREAM h = open(file);
            if (target > 0) BASS_ChannelSetPosition(h, QWORD(target) * 4, ENGINE_POS_BYTES);
            BASS_ChannelPlay(h, FALSE);
            waitEnded(h);
            return session.finish();
        };
        const Capture whole = play(0);
        const int64_t start = whole.firstSounding(), window = 4096, reach = 44100 / 10;
        QVERIFY(start >= 0);
        for (int64_t target : {40000, 44100 + 777, 120000}) {
            const Capture c = play(target);
            const int64_t first = c.firstSounding();
            QVERIFY(first >= 0 && first + window <= c.frames());
            // Where the first frames after the seek lie in the whole play, searched 100 ms either way.
            int64_t best = -1;
            double bestError = HUGE_VAL;
            for (int64_t at = start + target - reach; at <= start + target + reach; ++at) {
                double error = 0;
                for (int64_t i = 0; i < window && error < bestError; ++i)
                    error += std::abs(c.left(first + i) - whole.left(at + i)) +
                             std::abs(c.right(first + i) - whole.right(at + i));
                if (error < bestError) bestError = error, best = at;
            }
            QVERIFY2(std::abs(best - start - target) <= slack, qPrintable(QString::number(best - start - target)));
            QVERIFY2(bestError < window, qPrintable(QString::number(bestError / window)));
        }
    }

    void seekBeyondTheEndFails() {
        QString wav = fixture("short", "wav", 44100, 2, 0.5, fixtures::tone(440, 44100));
        Session session(capture("beyond"));
        HSTREAM h = open(wav);
        QWORD length = BASS_ChannelGetLength(h, ENGINE_POS_BYTES);
        QVERIFY(BASS_ChannelSetPosition(h, length, ENGINE_POS_BYTES));
        QVERIFY(!BASS_ChannelSetPosition(h, length + 4, ENGINE_POS_BYTES));
        QVERIFY(!BASS_ChannelSetPosition(h, 0, 1));  // only byte positions
    }

    void bytesAndSecondsAreInverses_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("stereo 44100") << 44100 << 2;
        QTest::newRow("mono 22050") << 22050 << 1;
        QTest::newRow("5.1 48000") << 48000 << 6;
    }
    void bytesAndSecondsAreInverses() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QString wav = fixture(QTest::currentDataTag(), "wav", rate, channels, 0.1, fixtures::tone(440, rate));
        Session session(capture("inverse"));
        HSTREAM h = open(wav);
        QVERIFY(h);
        const QWORD frame = QWORD(channels) * 2;
        QCOMPARE(BASS_ChannelSeconds2Bytes(h, 1.0), QWORD(rate) * frame);
        QCOMPARE(BASS_ChannelBytes2Seconds(h, QWORD(rate) * frame * 185), 185.0);
        for (QWORD frames : {QWORD(0), QWORD(1), QWORD(rate - 1), QWORD(12345677), QWORD(rate) * 3600 * 30 + 7}) {
            double seconds = BASS_ChannelBytes2Seconds(h, frames * frame);
            QCOMPARE(BASS_ChannelSeconds2Bytes(h, seconds), frames * frame);
        }
        // Seconds no stream reaches fail rather than wrap into a small position.
        for (double beyond : {-1.0, 1e13, 1e300, std::numeric_limits<double>::infinity(), std::nan("")})
            QCOMPARE(BASS_ChannelSeconds2Bytes(h, beyond), ENGINE_FAILED);
    }

    void refusesWhatIsNotAudio_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");  // "dir", "fifo", "missing" or the file's bytes
        QByteArray noise(64 * 1024, 0);
        for (int i = 0; i < noise.size(); ++i) noise[i] = char((i * 2654435761u) >> 13);
        QTest::newRow("zero bytes") << "empty.mp3" << QByteArray();
        QTest::newRow("random bytes") << "noise.flac" << noise;
        QTest::newRow("text") << "notes.wav" << QByteArray("just some words\n");
        QTest::newRow("folder") << "Live.mp3" << QByteArray("dir");
        QTest::newRow("fifo") << "pipe.mp3" << QByteArray("fifo");
        QTest::newRow("missing") << "gone.mp3" << QByteArray("missing");
    }
    void refusesWhatIsNotAudio() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QString path = dir_.filePath("bad-" + name);
        if (content == "dir") {
            QVERIFY(QDir().mkpath(path));
        } else if (content == "fifo") {
            QVERIFY(mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        } else if (content != "missing") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        Session session(capture("bad"));
        QCOMPARE(open(path), HSTREAM(0));  // and it returned: a FIFO did not block the caller
        QCOMPARE(BASS_StreamCreateFile(FALSE, nullptr, 0, 0, 0), HSTREAM(0));
    }

    // Damaged files that still hold audio open, play what they can, and end.
    void damagedFilesPlayToTheirEnd_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("damage");
        for (const char *format : {"mp3", "flac", "wav", "wma", "ape"}) {
            QTest::addRow("%s cut in half", format) << format << "cut";
            QTest::addRow("%s with garbage inside", format) << format << "garbage";
        }
    }
    void damagedFilesPlayToTheirEnd() {
        QFETCH(QString, format);
        QFETCH(QString, damage);
        QString file = fixture(qPrintable("damaged-" + format), qPrintable(format), 44100, 2, 1.0,
                               fixtures::tone(440, 44100));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        if (damage == "cut") bytes.truncate(bytes.size() / 2);
        else for (int i = bytes.size() / 3; i < bytes.size() / 3 + 3000 && i < bytes.size(); ++i) bytes[i] = char(i * 37);
        f.resize(0);
        f.seek(0);
        f.write(bytes);
        f.close();

        Session session(capture("damaged"));
        HSTREAM h = open(file);
        if (!h) return;  // refusing is fine too; what matters is no crash, hang or leak
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QVERIFY(waitEnded(h));
        QVERIFY(BASS_StreamFree(h));
    }

    // The content decides the format; a path is used byte for byte, valid UTF-8 or not.
    void opensByContentAndRawPath() {
        QString flac = fixture("content", "flac", 44100, 1, 0.3, fixtures::tone(440, 44100));
        QByteArray raw = QFile::encodeName(dir_.path()) + "/Gr\xfc\xdf e \xff.mp3";
        QVERIFY(::rename(QFile::encodeName(flac).constData(), raw.constData()) == 0);
        Session session(capture("content"));
        HSTREAM h = BASS_StreamCreateFile(FALSE, raw.constData(), 0, 0, 0);
        QVERIFY(h >= 45);
        BASS_CHANNELINFO info{};
        QVERIFY(BASS_ChannelGetInfo(h, &info));
        QCOMPARE(QByteArray(info.filename), raw);
        QCOMPARE(info.chans, DWORD(1));
        ::unlink(raw.constData());  // QTemporaryDir cannot name it to remove it
    }

    void freedStreamIsGoneAndHandlesAreNotReused() {
        QString wav = fixture("free", "wav", 44100, 2, 2.0, fixtures::tone(440, 44100));
        Session session(capture("free"));
        HSTREAM a = open(wav);
        QVERIFY(a >= 45);
        QVERIFY(BASS_ChannelPlay(a, FALSE));
        QTest::qWait(50);
        QVERIFY(BASS_StreamFree(a));  // while playing
        QVERIFY(!BASS_StreamFree(a));
        QVERIFY(!BASS_ChannelPlay(a, FALSE));
        QCOMPARE(BASS_ChannelIsActive(a), ENGINE_ACTIVE_STOPPED);
        QCOMPARE(BASS_ChannelGetPosition(a, ENGINE_POS_BYTES), ENGINE_FAILED);
        BASS_CHANNELINFO info{};
        QVERIFY(!BASS_ChannelGetInfo(a, &info));

        HSTREAM b = open(wav);
        QVERIFY(b >= 45);
        QVERIFY(b != a);
    }

    void streamsPlayTogether() {
        QString low = fixture("together-low", "flac", 44100, 2, 1.0, fixtures::tone(440, 44100));
        QString high = fixture("together-high", "mp3", 44100, 2, 1.0, fixtures::tone(1000, 44100));
        Session session(capture("together"));
        HSTREAM a = open(low), b = open(high);
        QVERIFY(a && b);
        QVERIFY(BASS_ChannelPlay(a, FALSE));
        QVERIFY(BASS_ChannelPlay(b, FALSE));
        QVERIFY(waitEnded(a) && waitEnded(b));
        Capture c = session.finish();
        int64_t from = c.firstSounding() + 4410, count = 22050;
        QVERIFY(c.level(440, from, count) > 0.3);
        QVERIFY(c.level(1000, from, count) > 0.3);
    }
};

QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
