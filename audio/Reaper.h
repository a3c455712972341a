// Frees streams away from the thread that lets them go. A stream's destructor joins its decoder
// thread, which may be in the middle of a read from a slow disk, a seek that scans a file, or a read
// from a share that never answers; the player frees streams on its UI thread, which must not wait for
// any of them, and one stream stuck for good must not keep the ones freed after it.
//
// Threads: add() and drain() from any thread; one reaper thread, started with the first stream. It
// destroys a stream only once its decoder thread has ended, so it never waits on one: streams whose
// decoder is still busy are looked at again after a while, sooner at first, since an interrupted
// decoder normally ends within milliseconds. mutex_ guards the lists and the flags.
#pragma once

#include "Stream.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace audio {

class Reaper {
public:
    Reaper() = default;
    // Destroys what has ended; a stream whose decoder is stuck for good is left to the end of the
    // process, with its thread, rather than waited for.
    ~Reaper();
    Reaper(const Reaper &) = delete;
    Reaper &operator=(const Reaper &) = delete;

    // Tells the stream's decoder to stop and hands the stream over for destruction. Does not wait.
    void add(std::unique_ptr<Stream> stream);
    // Waits at most `limit` until every stream handed over so far has been destroyed. False when some
    // are still there.
    bool drain(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
    // Streams handed over and not yet destroyed.
    size_t pending();

    // The first look again at a busy stream comes after kFirstLook, each later one after twice as
    // long, up to kLastLook: a stream stuck in a read costs a wake-up a second, not a busy loop.
    static constexpr std::chrono::milliseconds kFirstLook{5};
    static constexpr std::chrono::milliseconds kLastLook{1000};

private:
    void run();

    std::mutex mutex_;
    std::condition_variable work_, idle_;
    std::vector<std::unique_ptr<Stream>> streams_;  // guarded by mutex_: handed over, not yet destroyed
    bool arrived_ = false;                          // guarded by mutex_: a stream came since the last look
    bool destroying_ = false;                       // guarded by mutex_: ended ones are being destroyed
    bool quit_ = false;                             // guarded by mutex_
    std::thread thread_;                            // guarded by mutex_
};

}  // namespace audio
