// Frees streams away from the thread that lets them go. A stream's destructor joins its decoder
// thread, which may be in the middle of a read from a slow disk or a seek that scans a file; the
// player frees streams on its UI thread, which must not wait for either.
//
// Threads: add() and drain() from any thread; one reaper thread, started with the first stream,
// destroys streams in the order they came. mutex_ guards the queue and the flags.
#pragma once

#include "Stream.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace audio {

class Reaper {
public:
    Reaper() = default;
    ~Reaper();  // finishes every stream handed over
    Reaper(const Reaper &) = delete;
    Reaper &operator=(const Reaper &) = delete;

    // Tells the stream's decoder to stop and queues the stream for destruction. Does not wait.
    void add(std::unique_ptr<Stream> stream);
    // Waits until every stream handed over so far has been destroyed.
    void drain();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable work_, idle_;
    std::deque<std::unique_ptr<Stream>> queue_;  // guarded by mutex_
    bool busy_ = false;                          // guarded by mutex_: destroying one now
    bool quit_ = false;                          // guarded by mutex_
    std::thread thread_;                         // guarded by mutex_
};

}  // namespace audio
