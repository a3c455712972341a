// The engine against a read that does not come back, as on a share whose server is gone or a file a
// cloud mount is still fetching: the stream fails after a few seconds of nothing instead of holding its
// place for ever, that file is refused at once while the read stays stuck (and its whole file system
// while that does not answer either), and is taken again once it returns; freeing the stuck stream
// keeps neither the streams freed after it nor the engine's shutdown.
//
// A stuck read is made by putting a pipe's read end in place of the stream's descriptor: reads then
// wait for bytes that only the test sends. The stuck file lies in /dev/shm, a file system of its own,
// and the rest in a folder on another file system.
#include "Engine.h"
#include "FileSystems.h"
#include "bass.h"
#include "support/Descriptors.h"
#include "support/EngineSession.h"
#include "support/Fixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A stream on `file` whose every read from now on waits for the pipe. Close `writeEnd` to release it.
struct StuckRead {
    HSTREAM handle = 0;
    int writeEnd = -1;
    ~StuckRead() { release(); }
    void release() {
        if (writeEnd >= 0) close(writeEnd);
        writeEnd = -1;
    }
    bool make(const QString &file) {
        handle = open(file);
        const int fd = descriptorOf(file);
        int pipeFds[2];
        if (handle < 45 || fd < 0 || pipe(pipeFds) != 0) return false;
        const bool swapped = dup2(pipeFds[0], fd) == fd;
        close(pipeFds[0]);
        writeEnd = pipeFds[1];
        return swapped;
    }
};

// A folder template on a file system other than `path`'s, where the test may write: the tests' own
// folders may lie in /dev/shm too.
QString elsewhereThan(const QString &path) {
    struct stat there;
    if (stat(QFile::encodeName(path).constData(), &there) != 0) return {};
    for (const QString &candidate : {QDir::tempPath(), QDir::currentPath(), QString("/var/tmp"), QString("/tmp"),
                                     QDir::homePath()}) {
        struct stat here;
        if (stat(QFile::encodeName(candidate).constData(), &here) == 0 && here.st_dev != there.st_dev &&
            access(QFile::encodeName(candidate).constData(), W_OK) == 0)
            return candidate + "/qarvel-stuck-elsewhere-XXXXXX";
    }
    return {};
}

long residentKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

}  // namespace

class TestStuck : public QObject {
    Q_OBJECT

    QTemporaryDir shared_{"/dev/shm/qarvel-stuck-XXXXXX"};
    QTemporaryDir dir_{elsewhereThan(shared_.path())};
    QString capture() const { return dir_.filePath("device.raw"); }
    QString song(const QString &folder, const QString &name, double seconds) {
        const QString file = folder + "/" + name;
        return fixtures::writeWav(file, 44100, 2, qint64(seconds * 44100), fixtures::tone(440, 44100)) ? file : QString();
    }

    // The reads are broken from inside this process, where the decoders run for it.
    DecodingHere here_;

private slots:
    void initTestCase() {
        QVERIFY(shared_.isValid());
        QVERIFY2(dir_.isValid() && !dir_.path().startsWith("/dev/shm/"), "no writable folder beside /dev/shm");
        qputenv("SDL_AUDIODRIVER", "disk");
        qputenv("SDL_DISKAUDIODELAY", "20");  // 4.6 times faster than real time
    }

    // Mid-song the reads stop answering: once what was decoded has been heard, the stream plays
    // nothing for a few seconds and then fails, so that the player goes on with the next entry.
    void stalledReadFailsTheStream() {
        const QString file = song(shared_.path(), "stalls.wav", 20);
        Session session(capture());
        QElapsedTimer since;
        since.start();
        StuckRead stuck;
        QVERIFY(stuck.make(file));
        QVERIFY(BASS_ChannelPlay(stuck.handle, FALSE));
        QVERIFY(waitEnded(stuck.handle, 10000));
        QCOMPARE(activityOf(stuck.handle), audio::Activity::Failed);
        QVERIFY2(since.elapsed() >= std::chrono::milliseconds(audio::Stream::kReadStall).count(),
                 "a read that was merely slow failed the stream");
        BASS_StreamFree(stuck.handle);
        stuck.release();
        QVERIFY(audio::Engine::instance().freedPending() <= 1);
    }

    // While a read of one file is stuck, that file is refused at once instead of waiting again; a file
    // beside it opens, for its file system answers; once a look at the file system itself has waited as
    // long, every file there is refused at once. Once the read returns, the file opens again.
    void stuckFileCostsOnlyItself() {
        const QString stalls = song(shared_.path(), "first.wav", 20), beside = song(shared_.path(), "beside.wav", 1);
        const QString elsewhere = song(dir_.path(), "elsewhere.wav", 1);
        Session session(capture());
        StuckRead stuck;
        QVERIFY(stuck.make(stalls));
        QVERIFY(BASS_ChannelPlay(stuck.handle, FALSE));
        const int stuckAfter = int(std::chrono::milliseconds(audio::FileSystem::kStuckAfter).count());
        QTest::qWait(stuckAfter + 1000);

        QElapsedTimer took;
        took.start();
        QCOMPARE(open(stalls), HSTREAM(0));
        QVERIFY2(took.elapsed() < 300, qPrintable(QString("the refusal took %1 ms").arg(took.elapsed())));
        const HSTREAM next = open(beside);
        QVERIFY(next >= 45);
        BASS_StreamFree(next);

        {  // the file system itself does not answer a look
            const audio::Location where = audio::locate(QFile::encodeName(beside).toStdString());
            QVERIFY(where.fs);
            audio::FileSystem::Operation look(*where.fs);
            QTest::qWait(stuckAfter + 100);
            took.restart();
            QCOMPARE(open(beside), HSTREAM(0));
            QVERIFY2(took.elapsed() < 300, qPrintable(QString("the refusal took %1 ms").arg(took.elapsed())));
            const HSTREAM other = open(elsewhere);  // other file systems are not affected
            QVERIFY(other >= 45);
            BASS_StreamFree(other);
        }

        BASS_StreamFree(stuck.handle);
        stuck.release();  // the read returns
        QVERIFY(QTest::qWaitFor([&] { return audio::Engine::instance().freedPending() == 0; }, 3000));
        const HSTREAM again = open(stalls);
        QVERIFY(again >= 45);
        BASS_StreamFree(again);
    }

    // A freed stream stuck in its read holds back neither the streams freed after it (their memory and
    // descriptors) nor the engine's shutdown, which leaves it behind.
    void stuckStreamHoldsNothingBack() {
        const QString stalls = song(shared_.path(), "held.wav", 20), next = song(dir_.path(), "next.wav", 0.5);
        Session session(capture());
        StuckRead stuck;
        QVERIFY(stuck.make(stalls));
        QVERIFY(BASS_ChannelPlay(stuck.handle, FALSE));
        QTest::qWait(300);
        QVERIFY(BASS_StreamFree(stuck.handle));

        auto trackChange = [&] {
            const HSTREAM h = open(next);
            BASS_ChannelPlay(h, FALSE);
            BASS_StreamFree(h);
            return h >= 45;
        };
        for (int i = 0; i < 50; ++i) QVERIFY(trackChange());  // the engine's own allocations settle
        QTest::qWait(200);
        const qsizetype descriptors = descriptorTargets().size();
        const long resident = residentKiB();
        for (int i = 0; i < 1000; ++i) QVERIFY(trackChange());
        QVERIFY(QTest::qWaitFor([] { return audio::Engine::instance().freedPending() <= 1; }, 5000));
        QVERIFY2(descriptorTargets().size() <= descriptors + 2,
                 qPrintable(QString("%1 descriptors, then %2").arg(descriptors).arg(descriptorTargets().size())));
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer keeps freed memory aside, so the figure only grows there
        QVERIFY2(residentKiB() - resident < 20 * 1024,
                 qPrintable(QString("%1 KiB resident, then %2").arg(resident).arg(residentKiB())));
#else
        Q_UNUSED(resident);
#endif

        auto shutdown = std::async(std::launch::async, [] { audio::Engine::instance().shutdown(); });
        const bool prompt = shutdown.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        stuck.release();
        shutdown.get();
        QVERIFY2(prompt, "the shutdown waited for the stuck read");
        // Once its read returns, the stream left behind is destroyed after all.
        QVERIFY(QTest::qWaitFor([] { return audio::Engine::instance().freedPending() == 0; }, 3000));
    }
};

QTEST_GUILESS_MAIN(TestStuck)
#include "test_stuck.moc"
