// Start-up scan benchmark, side by side in one run on one generated tree (warm cache).
//   scan_bench tree DIR          makes 100,000 files in about 5,000 folders below DIR
//   scan_bench walk DIR          prints milliseconds of: the floor (a bare walk: opendir/readdir,
//                                type from the listing, no stat), and the player's scan
//   scan_bench start DIR         starts the main window as the program does, with its executable "in"
//                                DIR, runs the message loop until the search is over and leaves
#include "LibraryScan.h"
#include "Scan.h"
#include "Unit1.h"

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A valid WAV of 100 silent stereo frames: every audio file of the tree can be opened.
void writeTinyWav(const std::string &path) {
    unsigned char h[44] = {'R','I','F','F', 0xb4, 1, 0, 0, 'W','A','V','E','f','m','t',' ', 16, 0, 0, 0,
                           1, 0, 2, 0, 0x44, 0xac, 0, 0, 0x10, 0xb1, 2, 0, 4, 0, 16, 0, 'd','a','t','a', 0x90, 1, 0, 0};
    static const std::vector<unsigned char> silence(400, 0);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return;
    (void)!write(fd, h, sizeof h);
    (void)!write(fd, silence.data(), silence.size());
    close(fd);
}

void makeTree(const std::string &root) {
    // 5,000 folders (50 x 100, the hundredth of each hidden), 20 files each: a third audio in mixed case.
    const char *audio[] = {"mp3", "FLAC", "Ape", "wav", "WMA"};
    const char *other[] = {"jpg", "txt", "cue", "log", "nfo", "m3u", "pdf", "ini", "db", "lrc"};
    int n = 0;
    for (int a = 0; a < 50; ++a) {
        std::string top = root + "/artist" + std::to_string(a);
        mkdir(top.c_str(), 0755);
        for (int b = 0; b < 100; ++b) {
            std::string dir = top + (b == 99 ? "/.hidden" : "/album") + std::to_string(b);
            mkdir(dir.c_str(), 0755);
            for (int f = 0; f < 20; ++f, ++n) {
                std::string name = dir + "/track" + std::to_string(f) + "." +
                                   (n % 3 == 0 ? audio[n % 5] : other[n % 10]);
                if (n % 3 == 0) writeTinyWav(name);
                else close(open(name.c_str(), O_CREAT | O_WRONLY, 0644));
            }
        }
    }
}

// The floor: visit every folder once, nothing but the listing.
size_t bareWalk(const std::string &dir) {
    size_t files = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_type == DT_DIR) {
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                files += bareWalk(dir + "/" + e->d_name);
        } else {
            ++files;
        }
    }
    closedir(d);
    return files;
}

template <class F> double medianMs(F f) {
    std::vector<double> runs;
    for (int i = 0; i < 7; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && !std::strcmp(argv[1], "tree")) return makeTree(argv[2]), 0;
    if (argc == 3 && !std::strcmp(argv[1], "walk")) {
        const std::string root = argv[2];
        size_t found = 0;
        double floor = medianMs([&] { bareWalk(root); });
        // What each search found is kept until all are timed: the player keeps its list, and letting a
        // million paths go is no part of finding them.
        std::vector<PathList> kept;
        double scan = medianMs([&] {
            kept.push_back(LibraryScan::all(QByteArray::fromStdString(root + "/")));
            found = size_t(kept.back().size());
        });
        std::printf("floor_ms=%.1f scan_ms=%.1f found=%zu\n", floor, scan, found);
        return 0;
    }
    if (argc == 3 && !std::strcmp(argv[1], "start")) {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        TForm1 form(systemAudio(), {.executablePath = QByteArray(argv[2]) + "/qarvel"});
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &app, [&] {
            if (form.ScanFinished()) app.quit();
        });
        poll.start(1);
        app.exec();
        std::printf("rows=%lld\n", (long long)form.FileList->size());
        std::fflush(stdout);
        std::_Exit(0);
    }
    std::fprintf(stderr, "usage: %s tree|walk|start DIR\n", argv[0]);
    return 2;
}
