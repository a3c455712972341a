// Engine benchmark driver.
//   engine_bench play FILE [SECONDS [IDLE_MS]]
//                                      plays FILE through the engine (to its end, or for SECONDS if not
//                                      0) with whatever SDL driver the environment selects, after IDLE_MS
//                                      with the device open and nothing playing (the memory baseline);
//                                      prints "cpu=<s> rss_idle=<KiB> rss_peak=<KiB>" for this process.
//   engine_bench measure CMD ARGS...   runs CMD and prints "cpu=<s> rss_peak=<KiB>" of it, so that a
//                                      reference command is measured exactly as the engine is.
#include "bass.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

double seconds(const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

long statusKiB(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

int play(const char *file, double limit, int idleMs) {
    if (!BASS_Init(-1, 44100, 0, nullptr, nullptr)) return std::fprintf(stderr, "no device\n"), 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    long idle = statusKiB("VmHWM:");
    HSTREAM h = BASS_StreamCreateFile(FALSE, file, 0, 0, 0);
    if (!h) return std::fprintf(stderr, "cannot open %s\n", file), 1;
    BASS_ChannelPlay(h, FALSE);
    auto start = std::chrono::steady_clock::now();
    while (BASS_ChannelIsActive(h) == ENGINE_ACTIVE_PLAYING) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (limit > 0 && std::chrono::steady_clock::now() - start > std::chrono::duration<double>(limit)) break;
    }
    long peak = statusKiB("VmHWM:");
    BASS_StreamFree(h);
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    std::printf("cpu=%.3f rss_idle=%ld rss_peak=%ld\n", seconds(r.ru_utime) + seconds(r.ru_stime), idle, peak);
    std::fflush(stdout);
    std::_Exit(0);  // the measurement is taken; skip teardown
}

int measure(char **argv) {
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage r{};
    wait4(pid, &status, 0, &r);
    std::printf("cpu=%.3f rss_peak=%ld\n", seconds(r.ru_utime) + seconds(r.ru_stime), r.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "play") == 0) return play(argv[2], argc > 3 ? std::atof(argv[3]) : 0, argc > 4 ? std::atoi(argv[4]) : 0);
    if (argc >= 3 && std::strcmp(argv[1], "measure") == 0) return measure(argv + 2);
    std::fprintf(stderr, "usage: %s play FILE [SECONDS [IDLE_MS]] | measure CMD ARGS...\n", argv[0]);
    return 2;
}
