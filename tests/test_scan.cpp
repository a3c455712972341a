// The start-up scan on real temporary folder trees.
#include "LibraryScan.h"
#include "Scan.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QProcess>
#include <QTest>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes `entries` below `root`: "a/" is a folder, "x -> ../" a link, anything else an empty file.
bool makeTree(const QByteArray &root, const QByteArrayList &entries) {
    for (const QByteArray &e : entries) {
        QByteArray path = root + e;
        int arrow = e.indexOf(" -> ");
        if (arrow >= 0) {
            if (symlink(e.mid(arrow + 4).constData(), (root + e.left(arrow)).constData()) != 0) return false;
        } else if (e.endsWith('/')) {
            if (mkdir(path.constData(), 0755) != 0) return false;
        } else {
            int fd = open(path.constData(), O_CREAT | O_WRONLY, 0644);
            if (fd < 0) return false;
            close(fd);
        }
    }
    return true;
}

// The names in `dir` in the order the system lists them: the order the scan must keep.
QByteArrayList listing(const QByteArray &dir) {
    QByteArrayList names;
    if (DIR *d = opendir(dir.constData())) {
        while (dirent *e = readdir(d)) names << e->d_name;
        closedir(d);
    }
    return names;
}

// Listings that a test holds: the scan's thread waits in its hook until the folder is let go.
class HeldListings {
public:
    explicit HeldListings(std::set<QByteArray> held) : held_(std::move(held)) {}
    // No scan thread stays behind in the hook of a test that is over.
    ~HeldListings() {
        std::unique_lock lock(mutex_);
        held_.clear();
        changed_.notify_all();
        changed_.wait(lock, [&] { return inside_ == 0; });
    }
    LibraryScanOptions options() {
        LibraryScanOptions o;
        o.listingPatience = std::chrono::milliseconds(100);
        o.batchEvery = std::chrono::milliseconds(10);
        o.beforeListing = [this](const QByteArray &folder) {
            std::unique_lock lock(mutex_);
            asked_.push_back(folder);
            ++inside_;
            changed_.wait(lock, [&] { return !held_.count(folder); });
            --inside_;
            changed_.notify_all();
        };
        return o;
    }
    void letGo(const QByteArray &folder) {
        std::lock_guard lock(mutex_);
        held_.erase(folder);
        changed_.notify_all();
    }
    void letGoAll() {
        std::lock_guard lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }
    QByteArrayList asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<QByteArray> held_;
    QByteArrayList asked_;
    int inside_ = 0;
};

// Takes what `scan` finds until `enough` holds of all taken, or a few seconds pass.
bool takeUntil(LibraryScan &scan, QByteArrayList &taken, const std::function<bool()> &enough) {
    return QTest::qWaitFor([&] {
        taken += scan.take();
        return enough();
    }, 5000);
}

}  // namespace

class TestScan : public QObject {
    Q_OBJECT
private slots:
    void masks_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("taken");
        QTest::newRow("lower") << QByteArray("song.mp3") << true;
        QTest::newRow("upper") << QByteArray("SONG.MP3") << true;
        QTest::newRow("mixed") << QByteArray("A.WaV") << true;
        QTest::newRow("dots in name") << QByteArray("a.b.flac") << true;
        QTest::newRow("ape") << QByteArray("x.ape") << true;
        QTest::newRow("wma") << QByteArray("x.wma") << true;
        QTest::newRow("only the extension") << QByteArray(".mp3") << true;
        QTest::newRow("trailing suffix") << QByteArray("song.mp3.bak") << false;
        QTest::newRow("longer extension") << QByteArray("song.apex") << false;
        QTest::newRow("digit after") << QByteArray("song.mp30") << false;
        QTest::newRow("no dot") << QByteArray("songmp3") << false;
        QTest::newRow("text") << QByteArray("notes.txt") << false;
        QTest::newRow("not utf-8") << QByteArray("\xff\xfe.Mp3") << true;
    }
    void masks() {
        QFETCH(QByteArray, name);
        QFETCH(bool, taken);
        QCOMPARE(matchesAudioMask(name), taken);
    }

    void tree_data() {
        QTest::addColumn<QByteArrayList>("entries");
        QTest::addColumn<QByteArrayList>("expected");  // as a set; order is checked separately
        QTest::newRow("masks, case, sub-folder")
            << QByteArrayList{"b.mp3", "A.WAV", "notes.txt", "song.mp3.bak", "Live/", "Live/x.flac"}
            << QByteArrayList{"A.WAV", "b.mp3", "Live/x.flac"};
        QTest::newRow("hidden file taken, hidden folder not entered")
            << QByteArrayList{".hidden.mp3", ".secret/", ".secret/in.mp3", "seen/", "seen/in.mp3"}
            << QByteArrayList{".hidden.mp3", "seen/in.mp3"};
        QTest::newRow("folder named like a file")
            << QByteArrayList{"Live.mp3/", "Live.mp3/track.wav"} << QByteArrayList{"Live.mp3/track.wav"};
        QTest::newRow("sub-folders made before the files")
            << QByteArrayList{"a/", "b/", "a/1.mp3", "b/2.mp3", "z.mp3", "y.flac"}
            << QByteArrayList{"z.mp3", "y.flac", "a/1.mp3", "b/2.mp3"};
        QTest::newRow("link cycle")
            << QByteArrayList{"a.mp3", "sub/", "sub/b.mp3", "sub/loop -> ..", "sub/self -> ."}
            << QByteArrayList{"a.mp3", "sub/b.mp3"};
        QTest::newRow("link to a folder elsewhere is followed")
            << QByteArrayList{"real/", "real/r.mp3", "other/", "other/to-real -> ../real"}
            << QByteArrayList{"real/r.mp3", "other/to-real/r.mp3"};
        QTest::newRow("name that is not utf-8")
            << QByteArrayList{"\xff\xfe.mp3", "ok.mp3"} << QByteArrayList{"\xff\xfe.mp3", "ok.mp3"};
    }
    void tree() {
        QFETCH(QByteArrayList, entries);
        QFETCH(QByteArrayList, expected);
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path()) + "/";
        QVERIFY(makeTree(root, entries));

        const QByteArrayList found = LibraryScan::all(root);
        QByteArrayList relative;
        for (const QByteArray &p : found) {
            QVERIFY(p.startsWith(root));
            relative << p.mid(root.size());
        }
        QByteArrayList sortedFound = relative, sortedExpected = expected;
        std::sort(sortedFound.begin(), sortedFound.end());
        std::sort(sortedExpected.begin(), sortedExpected.end());
        QCOMPARE(sortedFound, sortedExpected);

        // Order: a folder's own files first, in the system's listing order, then each sub-folder whole.
        QByteArrayList own;
        for (const QByteArray &name : listing(root))
            if (expected.contains(name)) own << name;
        QCOMPARE(relative.mid(0, own.size()), own);
        for (qsizetype i = 1; i < relative.size(); ++i) {
            QByteArray folder = relative[i].left(relative[i].lastIndexOf('/') + 1);
            for (qsizetype j = i + 1; j < relative.size() && !folder.isEmpty(); ++j)
                if (relative[j].startsWith(folder) && !relative[j - 1].startsWith(folder))
                    QFAIL("a folder's files are not together");
        }
        ::unlink((root + "\xff\xfe.mp3").constData());  // QTemporaryDir cannot name it to remove it
    }

    // A folder whose listing does not answer is passed over: what comes after it is found meanwhile,
    // and its own entries join the end once it answers. One that never answers holds nothing back.
    void stuckListing_data() {
        QTest::addColumn<bool>("answers");
        QTest::newRow("answers later") << true;
        QTest::newRow("never answers") << false;
    }
    void stuckListing() {
        QFETCH(bool, answers);
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path()) + "/";
        QVERIFY(makeTree(root, {"top.mp3", "a/", "a/1.mp3", "stuck/", "stuck/s.mp3", "stuck/in/", "stuck/in/t.mp3",
                                "b/", "b/2.mp3", "c/", "c/3.mp3"}));
        const QByteArrayList whole = LibraryScan::all(root);
        QByteArrayList expected;
        for (const QByteArray &p : whole)
            if (!p.contains("/stuck/")) expected << p;
        const qsizetype before = expected.size();
        for (const QByteArray &p : whole)
            if (p.contains("/stuck/")) expected << p;

        HeldListings held({root + "stuck/"});
        LibraryScan scan(root, {}, held.options());
        QByteArrayList taken;
        QVERIFY(takeUntil(scan, taken, [&] { return taken.size() >= before; }));
        QCOMPARE(taken, expected.mid(0, before));
        QVERIFY(!scan.finished());
        if (!answers) {
            QTest::qWait(200);
            taken += scan.take();
            QCOMPARE(taken.size(), before);
            return;  // the held walker is let go after the scan has stopped: it hands on nothing
        }
        held.letGo(root + "stuck/");
        QVERIFY(takeUntil(scan, taken, [&] { return scan.finished(); }));
        QCOMPARE(taken, expected);
    }

    // On one file system at most two listings wait unanswered; the folders after them wait behind them
    // rather than each holding a thread, and are searched, at the end, once one of them answers.
    void stuckFileSystem() {
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path()) + "/";
        QVERIFY(makeTree(root, {"top.mp3", "d1/", "d1/1.mp3", "d2/", "d2/2.mp3", "d3/", "d3/3.mp3", "d4/", "d4/4.mp3"}));
        const QByteArrayList whole = LibraryScan::all(root);
        QCOMPARE(whole.size(), 5);
        // The first two sub-folders in listing order do not answer; the third and fourth are not even asked.
        QByteArrayList folders;
        for (const QByteArray &p : whole.mid(1)) folders << p.left(p.lastIndexOf('/') + 1);
        HeldListings held({folders[0], folders[1]});
        LibraryScan scan(root, {}, held.options());
        QByteArrayList taken;
        QVERIFY(takeUntil(scan, taken, [&] { return held.asked().size() >= 3; }));
        QTest::qWait(300);
        QCOMPARE(held.asked(), (QByteArrayList{root, folders[0], folders[1]}));
        taken += scan.take();
        QCOMPARE(taken, QByteArrayList{whole[0]});

        held.letGo(folders[1]);
        QVERIFY(takeUntil(scan, taken, [&] { return taken.size() == 4; }));
        QCOMPARE(taken, (QByteArrayList{whole[0], whole[2], whole[3], whole[4]}));
        QVERIFY(!scan.finished());
        held.letGo(folders[0]);
        QVERIFY(takeUntil(scan, taken, [&] { return scan.finished(); }));
        QCOMPARE(taken.size(), 5);
        QCOMPARE(taken.last(), whole[1]);
    }

    // Stopping never waits for a listing, and nothing found afterwards is announced.
    void stopIsAtOnce() {
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path()) + "/";
        QVERIFY(makeTree(root, {"top.mp3", "stuck/", "stuck/s.mp3"}));
        HeldListings held({root + "stuck/"});
        std::atomic<int> announced{0};
        auto scan = std::make_unique<LibraryScan>(root, [&] { ++announced; }, held.options());
        QVERIFY(QTest::qWaitFor([&] { return held.asked().size() == 2; }, 5000));
        QElapsedTimer clock;
        clock.start();
        scan->stop();
        scan.reset();
        QVERIFY(clock.elapsed() < 50);
        const int before = announced;
        held.letGoAll();
        QTest::qWait(100);
        QCOMPARE(announced.load(), before);
    }

    // A folder that cannot be listed (here: its path is longer than the system allows) is skipped.
    void folderThatCannotBeListed() {
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path()) + "/";
        QVERIFY(makeTree(root, {"top.mp3"}));
        int fd = open(root.constData(), O_DIRECTORY);
        const QByteArray name(200, 'd');
        for (int level = 0; level < 25; ++level) {  // 25 x 201 bytes: past PATH_MAX
            QVERIFY(mkdirat(fd, name.constData(), 0755) == 0);
            int next = openat(fd, name.constData(), O_DIRECTORY);
            close(fd);
            fd = next;
        }
        close(openat(fd, "deep.mp3", O_CREAT | O_WRONLY, 0644));
        close(fd);

        QCOMPARE(LibraryScan::all(root), QByteArrayList{root + "top.mp3"});
        QVERIFY(QProcess::execute("rm", {"-rf", dir.path()}) == 0);
    }
};

QTEST_GUILESS_MAIN(TestScan)
#include "test_scan.moc"
