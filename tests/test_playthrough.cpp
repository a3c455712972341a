// The player through the real engine, started from a folder of generated files of different tones:
// it plays the first file at once, then the whole list in order, each entry followed by about a second
// of silence, and starts again at the first. SDL's disk driver records what the device got, at about
// the pace of a sound card.
#include "Engine.h"
#include "PlaylistModel.h"
#include "Unit1.h"
#include "support/Capture.h"
#include "support/Fixtures.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The one of `tones` that sounds strongest in the middle of `run`.
double toneOf(const Capture &c, const Capture::Run &run, const QList<double> &tones) {
    const int64_t window = std::min<int64_t>(11025, run.end - run.begin);
    const int64_t from = (run.begin + run.end - window) / 2;
    double best = 0, strongest = 0;
    for (double hz : tones)
        if (double level = c.level(hz, from, window); level > strongest) best = hz, strongest = level;
    return best;
}

}  // namespace

class TestPlaythrough : public QObject {
    Q_OBJECT
private slots:
    void playsTheFolderInOrderAndLoops() {
        QTemporaryDir dir;
        qputenv("SDL_AUDIODRIVER", "disk");
        // One device buffer's worth of time per buffer: the pace of a sound card.
        qputenv("SDL_DISKAUDIODELAY", QByteArray::number(audio::Engine::kDeviceFrames * 1000 / 44100));
        qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(dir.filePath("device.raw")));
        // The folder's own file first, then the sub-folder's, in its listing order.
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        QVERIFY(!fixtures::make(dir.path(), "first", "flac", 44100, 2, 1.0, fixtures::tone(440, 44100)).isEmpty());
        QVERIFY(!fixtures::make(dir.path() + "/sub", "second", "mp3", 22050, 1, 1.0, fixtures::tone(660, 22050)).isEmpty());
        QVERIFY(!fixtures::make(dir.path() + "/sub", "third", "wav", 48000, 2, 1.0, fixtures::tone(880, 48000)).isEmpty());

        TForm1 form(systemAudio(), {.executablePath = QFile::encodeName(dir.filePath("qarvel"))});
        QVERIFY(QTest::qWaitFor([&] { return form.ScanFinished(); }));
        QCOMPARE(form.FileList->size(), 3);
        QVERIFY(form.FileList->at(0).endsWith("/first.flac"));
        // The sub-folder's two in the order its listing gives them, which the file system chooses.
        QStringList sub;
        for (QDirIterator it(dir.filePath("sub"), QDir::Files); it.hasNext();) sub << it.nextFileInfo().fileName();
        QCOMPARE((QStringList{fileNameOf(form.FileList->at(1)), fileNameOf(form.FileList->at(2))}), sub);
        const QMap<QString, double> toneOfFile{{"first.flac", 440}, {"second.mp3", 660}, {"third.wav", 880}};
        QVERIFY(Stream >= 45);
        QCOMPARE(ChannelInfo.freq, DWORD(44100));
        QCOMPARE(form.windowTitle(), QString("Qarvel媒体播放器 - first.flac"));
        QCOMPARE(systemAudio().BASS_ChannelIsActive(Stream), ENGINE_ACTIVE_PLAYING);

        // Through the list and back to its first entry, which then plays for a while.
        QList<int> visited{form.CurrentIndex};
        QVERIFY(QTest::qWaitFor([&] {
            if (visited.last() != form.CurrentIndex) visited << form.CurrentIndex;
            return visited.size() == 4;
        }, 20000));
        QCOMPARE(visited, (QList<int>{0, 1, 2, 0}));
        QTest::qWait(500);
        audio::Engine::instance().shutdown();

        const Capture c = Capture::read(dir.filePath("device.raw"));
        const std::vector<Capture::Run> runs = c.soundingRuns(Capture::kRate * 3 / 10);
        QVERIFY2(runs.size() == 4, qPrintable(QString("%1 stretches of sound").arg(runs.size())));
        const QList<double> tones{440, 660, 880};
        QList<double> heard;
        for (const Capture::Run &run : runs) heard << toneOf(c, run, tones);
        QCOMPARE(heard, (QList<double>{440, toneOfFile[sub[0]], toneOfFile[sub[1]], 440}));
        for (size_t i = 0; i + 1 < runs.size(); ++i) {
            const double entry = double(runs[i].end - runs[i].begin) / Capture::kRate;
            const double gap = double(runs[i + 1].begin - runs[i].end) / Capture::kRate;
            QVERIFY2(entry > 0.9 && entry < 1.15, qPrintable(QString("entry %1 lasts %2 s").arg(i).arg(entry)));
            QVERIFY2(gap > 0.9 && gap < 2.0, qPrintable(QString("gap %1 lasts %2 s").arg(i).arg(gap)));
        }
    }

    // A file cut short while it plays (a copy overwritten, a disk failing) ends its entry early, and a
    // file gone since the scan is passed over: the list goes on with what is left.
    void filesThatShrinkOrVanishAreLeftBehind() {
        QTemporaryDir dir;
        qputenv("SDL_AUDIODRIVER", "disk");
        qputenv("SDL_DISKAUDIODELAY", "20");  // 4.6 times faster than real time
        qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(dir.filePath("device.raw")));
        const double seconds = 8;
        QStringList files;
        for (auto [name, hz] : {std::pair{"a", 440}, {"b", 660}, {"c", 880}}) {
            files << dir.filePath(QString(name) + ".wav");
            QVERIFY(fixtures::writeWav(files.last(), 44100, 2, qint64(seconds * 44100), fixtures::tone(hz, 44100)));
        }
        TForm1 form(systemAudio(), {.executablePath = QFile::encodeName(dir.filePath("qarvel"))});
        QVERIFY(QTest::qWaitFor([&] { return form.ScanFinished(); }));
        QCOMPARE(form.FileList->size(), 3);
        const QString first = QFile::decodeName(form.FileList->at(0)), last = QFile::decodeName(form.FileList->at(2));
        QTest::qWait(300);
        QVERIFY(QFile::resize(first, 0));
        QVERIFY(QFile::remove(last));

        // The cut entry ends, the next plays through, the vanished and the emptied ones are passed
        // over, and the one that is left plays again.
        int changes = 0;
        int32_t seen = form.CurrentIndex;
        QVERIFY(QTest::qWaitFor([&] {
            if (form.CurrentIndex != seen) ++changes, seen = form.CurrentIndex;
            return changes == 1 && form.IsPlaying && form.StatusPanel(1)->text() == "正在播放：【2/3】";
        }, 10000));
        QTest::qWait(4500);  // to the end of the second entry, past the wait, into its next playing
        QVERIFY(form.IsPlaying);
        QCOMPARE(form.CurrentIndex, 1);
        audio::Engine::instance().shutdown();

        const Capture c = Capture::read(dir.filePath("device.raw"));
        const std::vector<Capture::Run> runs = c.soundingRuns(Capture::kRate * 3 / 10);
        QVERIFY2(runs.size() == 3, qPrintable(QString("%1 stretches of sound").arg(runs.size())));
        QList<double> heard;
        for (const Capture::Run &run : runs) heard << toneOf(c, run, {440, 660, 880});
        const QByteArray firstName = QFileInfo(first).fileName().toUtf8();
        const double cut = firstName == "a.wav" ? 440 : firstName == "b.wav" ? 660 : 880;
        QCOMPARE(heard.first(), cut);
        QCOMPARE(heard[1], heard[2]);
        QVERIFY2(double(runs[0].end - runs[0].begin) / Capture::kRate < seconds * 0.75, "the cut entry played on");
        QVERIFY(double(runs[1].end - runs[1].begin) / Capture::kRate > seconds * 0.95);
    }
};

QTEST_MAIN(TestPlaythrough)
#include "test_playthrough.moc"
