// The start-up scan on real temporary folder trees.
#include "LibraryScan.h"
#include "PathList.h"
#include "support/HeldListings.h"
#include "Scan.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QProcess>
#include <QTest>
#include <condition_variable>
#include <cstring>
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

// The files of the tree below `dir` in the order the search must find them: a folder's own files in
// the system's listing order, then each sub-folder whole, in listing order, depth first; hidden folders
// and folders already on the way down left out.
QByteArrayList inListingOrder(const QByteArray &dir, QList<std::pair<dev_t, ino_t>> above = {}) {
    struct stat st;
    if (stat(dir.constData(), &st) != 0) return {};
    above << std::pair{st.st_dev, st.st_ino};
    QByteArrayList files, folders;
    for (const QByteArray &name : listing(dir)) {
        if (name == "." || name == "..") continue;
        const bool folder = stat((dir + name).constData(), &st) == 0 && S_ISDIR(st.st_mode);
        if (!folder && matchesAudioMask(name)) files << dir + name;
        if (folder && !name.startsWith('.') && !above.contains(std::pair{st.st_dev, st.st_ino})) folders << name;
    }
    for (const QByteArray &name : folders) files += inListingOrder(dir + name + "/", above);
    return files;
}

// Takes what `scan` finds until `enough` holds of all taken, or a few seconds pass.
bool takeUntil(LibraryScan &scan, QByteArrayList &taken, const std::function<bool()> &enough) {
    return QTest::qWaitFor([&] {
        taken += scan.take().toList();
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
        QTest::newRow("nested folders, depth first")
            << QByteArrayList{"0.mp3", "a/", "a/x/", "a/x/1.mp3", "a/y/", "a/y/2.mp3", "a/3.mp3", "b/", "b/4.mp3",
                              "b/z/", "b/z/5.mp3", "c/", "c/d/", "c/d/e/", "c/d/e/6.mp3"}
            << QByteArrayList{"0.mp3", "a/3.mp3", "a/x/1.mp3", "a/y/2.mp3", "b/4.mp3", "b/z/5.mp3", "c/d/e/6.mp3"};
        QTest::newRow("name that is not utf-8")
            << QByteArrayList{"\xff\xfe.mp3", "ok.mp3"} << QByteArrayList{"\xff\xfe.mp3", "ok.mp3"};
    }
    void tree() {
        QFETCH(QByteArrayList, entries);
        QFETCH(QByteArrayList, expected);
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path()) + "/";
        QVERIFY(makeTree(root, entries));

        const QByteArrayList found = LibraryScan::all(root).toList();
        QByteArrayList relative;
        for (const QByteArray &p : found) {
            QVERIFY(p.startsWith(root));
            relative << p.mid(root.size());
        }
        QByteArrayList sortedFound = relative, sortedExpected = expected;
        std::sort(sortedFound.begin(), sortedFound.end());
        std::sort(sortedExpected.begin(), sortedExpected.end());
        QCOMPARE(sortedFound, sortedExpected);

        // Order: as a plain recursive walk over the system's listings finds them.
        QCOMPARE(found, inListingOrder(root));
        ::unlink((root + "\xff\xfe.mp3").constData());  // QTemporaryDir cannot name it to remove it
    }

    // A folder whose listing does not answer is passed over: what comes after it is found meanwhile,
    // and its own entries join the end once it answers. One that never answers holds nothing back. The
    // same for a link whose look-up does not answer (a link to a share that is gone): the files of the
    // folder holding it, and the folders after it, are found all the same.
    void stuckListing_data() {
        QTest::addColumn<QByteArray>("held");
        QTest::addColumn<bool>("answers");
        QTest::newRow("listing answers later") << QByteArray("stuck/") << true;
        QTest::newRow("listing never answers") << QByteArray("stuck/") << false;
        QTest::newRow("link answers later") << QByteArray("ln") << true;
        QTest::newRow("link never answers") << QByteArray("ln") << false;
    }
    void stuckListing() {
        QFETCH(QByteArray, held);
        QFETCH(bool, answers);
        QTemporaryDir dir, elsewhere;
        const QByteArray root = QFile::encodeName(dir.path()) + "/";
        const QByteArray away = QFile::encodeName(elsewhere.path()) + "/";
        QVERIFY(makeTree(away, {"o.mp3", "in/", "in/p.mp3"}));
        QVERIFY(makeTree(root, {"top.mp3", "a/", "a/1.mp3", "stuck/", "stuck/s.mp3", "stuck/in/", "stuck/in/t.mp3",
                                "b/", "b/2.mp3", "c/", "c/3.mp3", "ln -> " + away, "z.mp3"}));
        const QByteArrayList whole = LibraryScan::all(root).toList();
        const QByteArray inside = "/" + (held.endsWith('/') ? held : held + "/");
        QByteArrayList expected;
        for (const QByteArray &p : whole)
            if (!p.contains(inside)) expected << p;
        const qsizetype before = expected.size();
        for (const QByteArray &p : whole)
            if (p.contains(inside)) expected << p;
        QCOMPARE(expected.size() - before, 2);

        HeldListings holding({root + held});
        LibraryScan scan(root, {}, holding.options());
        QByteArrayList taken;
        QVERIFY(takeUntil(scan, taken, [&] { return taken.size() >= before; }));
        QCOMPARE(taken, expected.mid(0, before));
        QVERIFY(!scan.finished());
        if (!answers) {
            QTest::qWait(200);
            taken += scan.take().toList();
            QCOMPARE(taken.size(), before);
            return;  // the held walker is let go after the scan has stopped: it hands on nothing
        }
        holding.letGo(root + held);
        QVERIFY(takeUntil(scan, taken, [&] { return scan.finished(); }));
        QCOMPARE(taken, expected);
    }

    // Once two listings wait unanswered on one file system, the folders after them wait while the file
    // system itself is asked whether it answers. Where it does (only those folders hang), they are
    // searched meanwhile; where it does not, they wait, each without a thread of its own, and are
    // searched at the end once one of the stuck listings answers.
    void stuckFileSystem_data() {
        QTest::addColumn<bool>("answers");
        QTest::newRow("the rest of it answers") << true;
        QTest::newRow("none of it answers") << false;
    }
    void stuckFileSystem() {
        QFETCH(bool, answers);
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path()) + "/";
        QVERIFY(makeTree(root, {"top.mp3", "d1/", "d1/1.mp3", "d2/", "d2/2.mp3", "d3/", "d3/3.mp3", "d4/", "d4/4.mp3"}));
        const QByteArrayList whole = LibraryScan::all(root).toList();
        QCOMPARE(whole.size(), 5);
        // The first two sub-folders in listing order do not answer; the file system is asked with the third.
        QByteArrayList folders;
        for (const QByteArray &p : whole.mid(1)) folders << p.left(p.lastIndexOf('/') + 1);
        std::set<QByteArray> stuck{folders[0], folders[1]};
        if (!answers) stuck.insert(folders[2]);  // held as the file system is asked about it
        HeldListings held(stuck);
        LibraryScan scan(root, {}, held.options());
        QByteArrayList taken;
        if (answers) {
            QVERIFY(takeUntil(scan, taken, [&] { return taken.size() == 3; }));
            QCOMPARE(taken, (QByteArrayList{whole[0], whole[3], whole[4]}));
        } else {
            QVERIFY(takeUntil(scan, taken, [&] { return held.asked().size() >= 4; }));
            QTest::qWait(300);
            QCOMPARE(held.asked(), (QByteArrayList{root, folders[0], folders[1], folders[2]}));
            taken += scan.take().toList();
            QCOMPARE(taken, QByteArrayList{whole[0]});
        }

        held.letGo(folders[1]);  // it answers, and the folders behind it come late
        if (answers) {
            QVERIFY(takeUntil(scan, taken, [&] { return taken.size() == 4; }));
            QCOMPARE(taken, (QByteArrayList{whole[0], whole[3], whole[4], whole[2]}));
        } else {
            // The third hangs as it comes late; the file system, asked about the fourth, answers now.
            QVERIFY(takeUntil(scan, taken, [&] { return taken.size() == 3; }));
            QCOMPARE(taken, (QByteArrayList{whole[0], whole[2], whole[4]}));
            held.letGo(folders[2]);
            QVERIFY(takeUntil(scan, taken, [&] { return taken.size() == 4; }));
            QCOMPARE(taken.last(), whole[3]);
        }
        QVERIFY(!scan.finished());
        held.letGo(folders[0]);
        QVERIFY(takeUntil(scan, taken, [&] { return scan.finished(); }));
        QCOMPARE(taken.size(), 5);
        QCOMPARE(taken.last(), whole[1]);
    }

    // The packed list gives back every path as it went in, across its blocks, one longer than a block,
    // and lists joined to it, empty or not.
    void pathListKeepsEveryPath() {
        QByteArrayList paths;
        for (int i = 0; i < 30000; ++i) paths << "/music/album " + QByteArray::number(i / 100) + "/track " + QByteArray::number(i) + ".mp3";
        paths.insert(12345, QByteArray(3 << 20, 'x'));
        paths.insert(25000, "/" + QByteArray(2 << 20, 'y'));  // the list appended has blocks of its own to hand over
        paths.insert(0, QByteArray());
        PathList list;
        for (const QByteArray &p : paths.mid(0, 20000)) list.append(p);
        PathList more;
        for (const QByteArray &p : paths.mid(20000)) more.append(QByteArray("/"), p.constData() + 1, p.size() - 1);
        more.append(QByteArray("/"), "x", 0);  // just the folder
        list.append(std::move(more));
        QVERIFY(more.isEmpty());
        paths << "/";
        // A big folder's finds, reserved to their size: the block is taken whole. A small one's is copied.
        const QByteArray big(200000, 'b');
        for (const QByteArray &name : {big, QByteArray("small.mp3")}) {
            PathList full;
            full.reserve(qsizetype(std::strlen("/full/")) + 2 * name.size());
            full.append(QByteArray("/full/"), name.constData(), name.size());
            full.append(QByteArray("/full/"), name.constData(), name.size());
            list.append(std::move(full));
            paths << "/full/" + name << "/full/" + name;
        }
        list.append(QByteArray("/after"));  // into the block the list was filling
        paths << "/after";
        QCOMPARE(list.toList(), paths);
        PathList empty;
        empty.append(std::move(list));
        QCOMPARE(empty.size(), paths.size());
        QCOMPARE(empty.at(12345), paths[12345]);
        empty.clear();
        QVERIFY(empty.isEmpty());
    }

    // A folder whose turn came late (it waited behind stuck listings) and whose listing hangs too is
    // passed over like any other, and counts against its file system: the folder after it waits, while
    // the file system does not answer, until one of those listings answers, then is found.
    void lateListingThatHangs() {
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path()) + "/";
        QVERIFY(makeTree(root, {"top.mp3", "d1/", "d1/1.mp3", "d2/", "d2/2.mp3", "d3/", "d3/3.mp3", "d4/", "d4/4.mp3"}));
        const QByteArrayList whole = LibraryScan::all(root).toList();
        QByteArrayList folders;
        for (const QByteArray &p : whole.mid(1)) folders << p.left(p.lastIndexOf('/') + 1);
        HeldListings held({folders[0], folders[1], folders[2], folders[3]});  // the last: asked about, too
        LibraryScan scan(root, {}, held.options());
        QByteArrayList taken;
        QVERIFY(takeUntil(scan, taken, [&] { return held.asked().size() >= 3; }));
        held.letGo(folders[0]);  // the two held behind come back late; the first of them hangs too
        QVERIFY(takeUntil(scan, taken, [&] { return held.asked().contains(folders[2]); }));
        QTest::qWait(300);
        QVERIFY(!taken.contains(whole[4]));  // two listings stuck on its file system again, which does not answer
        held.letGo(folders[1]);
        held.letGo(folders[3]);
        QVERIFY2(takeUntil(scan, taken, [&] { return taken.contains(whole[4]); }), "the last folder was never searched");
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

        QCOMPARE(LibraryScan::all(root).toList(), QByteArrayList{root + "top.mp3"});
        QVERIFY(QProcess::execute("rm", {"-rf", dir.path()}) == 0);
    }
};

QTEST_GUILESS_MAIN(TestScan)
#include "test_scan.moc"
