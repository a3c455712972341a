// Files that do not record their length, or record one they do not hold: a VBR MP3 without a frame
// count, a FLAC without a sample count (as a streaming encoder writes it), each starting loud or
// starting silent (which fools an estimate from the first frames the other way), and an MP3 cut short
// with its Xing header still claiming the whole. The engine never reports a length that a player
// comparing whole seconds could reach before the sound ends, and reports the exact length once
// decoding has reached the end; the player plays each to its last second before the next entry.
#include "Engine.h"
#include "Unit1.h"
#include "support/EngineSession.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>

namespace {

constexpr int kRate = 44100;
constexpr double kLead = 3.0, kTone = 4.0;  // seconds of the opening stretch, then of the tone
constexpr double kHz = 440, kNextHz = 880;

// Full-scale white noise: what costs a VBR encoder the most bits.
int16_t noise(int64_t frame, int channel) {
    uint32_t x = uint32_t(frame * 2 + channel) * 2654435761u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return int16_t(x & 0xffff);
}

fixtures::Signal opening(bool loud) {
    const auto tone = fixtures::tone(kHz, kRate);
    return [tone, loud](int64_t f, int c) -> int16_t {
        if (f >= int64_t(kLead * kRate)) return tone(f, c);
        return loud ? noise(f, c) : 0;
    };
}

// STREAMINFO's 36-bit sample count ends its 14th byte, 8 bytes after the stream marker and block
// header: zero means unknown, as in a FLAC written to a pipe.
bool forgetFlacLength(const QString &file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadWrite)) return false;
    QByteArray head = f.read(26);
    if (head.size() != 26 || !head.startsWith("fLaC")) return false;
    head[21] = char(head[21] & 0xf0);
    head[22] = head[23] = head[24] = head[25] = 0;
    return f.seek(0) && f.write(head) == head.size();
}

// The subject of each row in `dir`, and how many seconds of its tone it holds.
QString makeSubject(const QString &dir, const QString &kind, double *toneSeconds) {
    *toneSeconds = kTone;
    const bool loud = kind.endsWith("loud");
    const QString wav = dir + "/subject.source.wav";
    if (kind == "cut mp3") {
        const double whole = 8.0;
        if (!fixtures::writeWav(wav, kRate, 2, qint64(whole * kRate), fixtures::tone(kHz, kRate))) return {};
        const QString mp3 = fixtures::ffmpeg(wav, {"-c:a", "libmp3lame", "-b:a", "128k"}, dir + "/subject.mp3");
        QFile::remove(wav);
        *toneSeconds = whole / 2;
        return !mp3.isEmpty() && QFile::resize(mp3, QFileInfo(mp3).size() / 2) ? mp3 : QString();
    }
    if (!fixtures::writeWav(wav, kRate, 2, qint64((kLead + kTone) * kRate), opening(loud))) return {};
    QString out;
    if (kind.startsWith("vbr mp3"))
        out = fixtures::ffmpeg(wav, {"-c:a", "libmp3lame", "-q:a", "0", "-write_xing", "0"}, dir + "/subject.mp3");
    else
        out = fixtures::ffmpeg(wav, {"-c:a", "flac"}, dir + "/subject.flac");
    QFile::remove(wav);
    if (!out.isEmpty() && out.endsWith(".flac") && !forgetFlacLength(out)) return {};
    return out;
}

double seconds(HSTREAM h, QWORD bytes) { return BASS_ChannelBytes2Seconds(h, bytes); }

}  // namespace

class TestLength : public QObject {
    Q_OBJECT

    void rows() {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"vbr mp3, loud", "vbr mp3, silent", "flac without count, loud",
                                 "flac without count, silent", "cut mp3"})
            QTest::newRow(kind) << QString(kind);
    }

private slots:
    void initTestCase() {
        qputenv("SDL_AUDIODRIVER", "disk");
        qputenv("SDL_DISKAUDIODELAY", "20");  // 4.6 times faster than real time
    }

    // Polled while it plays, the length stays a second or more beyond the position until decoding
    // has reached the end; then it is what the file held, which is where the position ends.
    void lengthIsNeverShortOfTheSound_data() { rows(); }
    void lengthIsNeverShortOfTheSound() {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        double toneSeconds = 0;
        const QString file = makeSubject(dir.path(), kind, &toneSeconds);
        QVERIFY(!file.isEmpty());
        Session session(dir.filePath("device.raw"));
        const HSTREAM h = open(file);
        QVERIFY(h >= 45);
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QList<std::pair<double, double>> polled;  // (position, length)
        QVERIFY(QTest::qWaitFor([&] {
            polled << std::pair{seconds(h, BASS_ChannelGetPosition(h, ENGINE_POS_BYTES)),
                                seconds(h, BASS_ChannelGetLength(h, ENGINE_POS_BYTES))};
            return BASS_ChannelIsActive(h) == ENGINE_ACTIVE_STOPPED;
        }, 20000));
        const double end = seconds(h, BASS_ChannelGetPosition(h, ENGINE_POS_BYTES));
        const double length = seconds(h, BASS_ChannelGetLength(h, ENGINE_POS_BYTES));
        QVERIFY2(std::abs(length - end) < 0.05, qPrintable(QString("length %1 s, ended at %2 s").arg(length).arg(end)));
        const double held = kind == "cut mp3" ? toneSeconds : kLead + kTone;
        QVERIFY2(std::abs(length - held) < 0.2, qPrintable(QString("length %1 s of %2 s held").arg(length).arg(held)));
        for (auto [position, reported] : polled)
            QVERIFY2(int64_t(position) < int64_t(reported) || reported - end < 0.05,
                     qPrintable(QString("at %1 s the length was %2 s of %3 s").arg(position).arg(reported).arg(end)));
    }

    // The player: the subject, then another tone in a sub-folder. The subject's tone is heard to its
    // last second before the next entry's starts. At a sound card's pace: faster, the second that the
    // player waits before the next entry would let a stream it gave up on too soon play on to its end.
    void playerPlaysToTheEnd_data() { rows(); }
    void playerPlaysToTheEnd() {
        QFETCH(QString, kind);
        qputenv("SDL_DISKAUDIODELAY", QByteArray::number(audio::Engine::kDeviceFrames * 1000 / kRate));
        const auto fast = qScopeGuard([] { qputenv("SDL_DISKAUDIODELAY", "20"); });
        QTemporaryDir dir;
        double toneSeconds = 0;
        QVERIFY(!makeSubject(dir.path(), kind, &toneSeconds).isEmpty());
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        QVERIFY(fixtures::writeWav(dir.filePath("sub/next.wav"), kRate, 2, kRate, fixtures::tone(kNextHz, kRate)));
        qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(dir.filePath("device.raw")));
        {
            TForm1 form(systemAudio(), {.executablePath = QFile::encodeName(dir.filePath("qarvel"))});
            QVERIFY(QTest::qWaitFor([&] { return form.ScanFinished(); }));
            QCOMPARE(form.FileList->size(), 2);
            QVERIFY(QTest::qWaitFor([&] { return form.CurrentIndex == 1; }, 20000));
            QTest::qWait(400);
            audio::Engine::instance().shutdown();
        }
        // Tenths of a second: the subject's tone counted until the next entry's first sounds.
        const Capture c = Capture::read(dir.filePath("device.raw"));
        const int64_t window = kRate / 10;
        int tenths = 0;
        bool nextHeard = false;
        for (int64_t at = 0; at + window <= c.frames() && !nextHeard; at += window) {
            const double tone = c.level(kHz, at, window), next = c.level(kNextHz, at, window);
            nextHeard = next > 0.1 && next > tone;
            tenths += !nextHeard && tone > 0.1;
        }
        QVERIFY2(nextHeard, "the next entry never sounded");
        QVERIFY2(tenths / 10.0 > toneSeconds - 1.0,
                 qPrintable(QString("%1 s of the %2 s tone before the next entry").arg(tenths / 10.0).arg(toneSeconds)));
    }
};

QTEST_MAIN(TestLength)
#include "test_length.moc"
