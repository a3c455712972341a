// Decoding in a process of its own: the kernel's filter, installed in a process of the test's own, lets
// decoding of each of the five formats through and kills anything else a decoder might be made to try;
// a decoder shows the filter and has nothing but its socket and file; and a decoder that dies, is
// killed or stops answering fails its stream, never the player, whose next file plays.
#include "Confinement.h"
#include "Decoder.h"
#include "DecoderChild.h"
#include "DecoderProcess.h"
#include "Engine.h"
#include "bass.h"
#include "support/EngineSession.h"
#include "support/Fixtures.h"

#include <QDir>
#include <QScopeGuard>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// How a forked process ended: its exit status, or minus the signal that killed it.
int runConfined(const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid == 0) {
        int sockets[2];
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets);
        audio::decoding::prepareToDecode();
        _exit(audio::confinement::confine(sockets[0]) ? body() : 99);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 98;
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

QString statusOf(pid_t pid) {
    QFile f(QString("/proc/%1/status").arg(pid));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
}

QString field(const QString &status, const QString &name) {
    for (const QString &line : status.split('\n'))
        if (line.startsWith(name + ":")) return line.mid(name.size() + 1).trimmed();
    return {};
}

// The process that started `pid`, or 0.
pid_t parentOf(pid_t pid) {
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray stat = f.readAll();
    return pid_t(stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1).toInt());
}

// The soft "Max cpu time" of a process, in seconds; -1 when unlimited or unknown.
qint64 cpuLimitOf(pid_t pid) {
    QFile f(QString("/proc/%1/limits").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QString &line : QString::fromLatin1(f.readAll()).split('\n'))
        if (line.startsWith("Max cpu time")) return line.mid(26).split(' ', Qt::SkipEmptyParts).value(0).toLongLong();
    return -1;
}

}  // namespace

class TestDecoderProcess : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString tone(const QString &name, const QString &format, double seconds = 3.0) {
        return fixtures::make(dir_.path(), name, format, 44100, 2, seconds, fixtures::tone(440, 44100));
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        qputenv("SDL_AUDIODRIVER", "disk");
    }

    // Under the filter, a decoder reads, decodes and seeks each format; the length it finds is the file's.
    void filterLetsDecodingThrough_data() {
        QTest::addColumn<QString>("format");
        for (const char *f : {"mp3", "flac", "wav", "wma", "ape"}) QTest::newRow(f) << QString(f);
    }
    void filterLetsDecodingThrough() {
        QFETCH(QString, format);
        const QString path = tone("filtered", format);
        QVERIFY(!path.isEmpty());
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);  // as the player hands it over
        QVERIFY(fd >= 0);
        auto closed = qScopeGuard([fd] { ::close(fd); });
        const int rc = runConfined([&] {
            std::string why;
            auto decoder = audio::Decoder::open(fd, audio::DeviceFormat{}, &why);
            if (!decoder) return 1;
            std::vector<int16_t> pcm(4096 * 2);
            int64_t frames = 0;
            for (int n; (n = decoder->read(pcm.data(), 4096)) > 0;) frames += n;
            if (decoder->failed() || frames < 44100 * 29 / 10) return 2;
            if (!decoder->seek(44100) || decoder->read(pcm.data(), 4096) != 4096) return 3;
            return 0;
        });
        QCOMPARE(rc, 0);
    }

    // Whatever a file might make a decoder try beyond that kills it on the spot.
    void filterKillsEverythingElse_data() {
        QTest::addColumn<std::function<int()>>("attempt");
        QTest::newRow("open a file") << std::function<int()>([] { return ::open("/etc/hostname", O_RDONLY) >= 0 ? 0 : 1; });
        QTest::newRow("make a socket") << std::function<int()>([] { return socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 0 : 1; });
        QTest::newRow("run a program") << std::function<int()>([] {
            char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
            execv("/bin/true", argv);
            return 1;
        });
        QTest::newRow("start a process") << std::function<int()>([] { return fork() >= 0 ? 0 : 1; });
        QTest::newRow("trace one") << std::function<int()>([] { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1; });
        QTest::newRow("lift its own limits") << std::function<int()>([] {
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            return setrlimit(RLIMIT_CPU, &unlimited) == 0 ? 0 : 1;
        });
        QTest::newRow("run code it wrote") << std::function<int()>([] {
            return mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED ? 0 : 1;
        });
    }
    void filterKillsEverythingElse() {
        QFETCH(std::function<int()>, attempt);
        QCOMPARE(runConfined(attempt), -SIGSYS);
    }

    // A stream's decoder runs confined, holding its socket and its file and nothing else, and is gone
    // with its stream.
    void decoderIsConfined() {
        Session session(dir_.filePath("confined.pcm"));
        QVERIFY(session.ok);
        const HSTREAM h = open(tone("confined", "flac", 10));
        QVERIFY(h >= 45);
        const pid_t pid = audio::newestDecoderPid();
        QVERIFY(pid > 0);
        const QString status = statusOf(pid);
        QCOMPARE(field(status, "Seccomp"), QString("2"));
        QCOMPARE(field(status, "NoNewPrivs"), QString("1"));
        QStringList fds = QDir(QString("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
#ifdef __SANITIZE_ADDRESS__
        fds.removeAll("2");  // the sanitizers' reports go there
#endif
        fds.sort();
        QCOMPARE(fds, (QStringList{"3", "4"}));
        // Its CPU limit, a few seconds at first, grows as the player takes its sound.
        const qint64 atFirst = cpuLimitOf(pid);
        QVERIFY2(atFirst > 0 && atFirst <= 10, qPrintable(QString::number(atFirst)));
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QVERIFY(QTest::qWaitFor([&] { return cpuLimitOf(pid) > atFirst; }, 5000));
        QVERIFY(BASS_StreamFree(h));
        QVERIFY(QTest::qWaitFor([&] { return statusOf(pid).isEmpty() || field(statusOf(pid), "State").startsWith('Z'); }, 3000));
    }

    // A decoder that crashes, is killed or stops mid-song fails its stream there; the engine lives on
    // and the next file plays.
    void deadDecoderFailsItsStream_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("within");  // ms
        // What it had decoded is heard first: up to the four seconds the stream and the ring hold.
        QTest::newRow("crashes") << int(SIGSEGV) << 6000;
        QTest::newRow("killed") << int(SIGKILL) << 6000;
        // ... then four seconds of nothing from it.
        QTest::newRow("stops answering") << int(SIGSTOP) << 12000;
    }
    void deadDecoderFailsItsStream() {
        QFETCH(int, signal);
        QFETCH(int, within);
        Session session(dir_.filePath("dead.pcm"));
        QVERIFY(session.ok);
        const HSTREAM h = open(tone("long", "flac", 30));
        QVERIFY(h >= 45);
        const pid_t pid = audio::newestDecoderPid();
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QTest::qWait(500);
        QCOMPARE(activityOf(h), audio::Activity::Playing);
        QElapsedTimer t;
        t.start();
        QCOMPARE(kill(pid, signal), 0);
        const bool failed = QTest::qWaitFor([&] { return activityOf(h) == audio::Activity::Failed; }, within);
        QVERIFY2(failed, qPrintable(QString("activity %1, position %2 s").arg(int(activityOf(h))).arg(positionFrames(h, 4) / 44100.0)));
        qInfo("failed %lld ms after the signal", t.elapsed());
        if (signal == SIGSTOP) kill(pid, SIGCONT);
        QVERIFY(BASS_StreamFree(h));
        const HSTREAM next = open(tone("next", "wav", 1));
        QVERIFY(next >= 45);
        QVERIFY(BASS_ChannelPlay(next, FALSE));
        QVERIFY(waitEnded(next, 10000));
        QCOMPARE(activityOf(next), audio::Activity::Ended);
    }

    // A decoders' parent that stops answering is replaced in time for the file to open all the same.
    void stuckParentIsReplaced() {
        Session session(dir_.filePath("parent.pcm"));
        QVERIFY(session.ok);
        const HSTREAM first = open(tone("before", "wav", 1));
        QVERIFY(first >= 45);
        const pid_t parent = parentOf(audio::newestDecoderPid());
        QVERIFY(parent > 0);
        QVERIFY(BASS_StreamFree(first));
        QCOMPARE(kill(parent, SIGSTOP), 0);
        auto resumed = qScopeGuard([parent] { kill(parent, SIGCONT); });
        const HSTREAM h = open(tone("after", "flac", 1));
        QVERIFY2(h >= 45, "the file opens with a new parent");
        QVERIFY(parentOf(audio::newestDecoderPid()) != parent);
        QVERIFY(BASS_StreamFree(h));
    }

    // A decoder gone before it answered the open is a failed open, soon.
    void decoderGoneBeforeItOpened() {
        Session session(dir_.filePath("gone.pcm"));
        QVERIFY(session.ok);
        const QString path = tone("gone", "mp3");
        const pid_t before = audio::newestDecoderPid();
        std::atomic<bool> done{false};
        std::thread killer([&] {
            while (!done && audio::newestDecoderPid() == before) std::this_thread::yield();
            if (!done) kill(audio::newestDecoderPid(), SIGKILL);
        });
        QElapsedTimer t;
        t.start();
        const HSTREAM h = open(path);
        done = true;
        killer.join();
        QVERIFY2(h == 0 || BASS_StreamFree(h), "a stream that opened is freed");
        QVERIFY(t.elapsed() < 1000);
    }
};

QTEST_GUILESS_MAIN(TestDecoderProcess)
#include "test_decoder_process.moc"
