// Frees streams away from the thread that lets them go. A stream's destructor joins its decoder
// thread, which may be in the middle of a read from a slow disk, a seek that scans a file, or a read
// from a share that never answers; and it closes the file, which on a share that stopped answering
// can block as long. The player frees streams on its UI thread, which must not wait for any of that,
// and one stream stuck for good must not keep the ones freed after it, nor the end of the program.
//
// Threads: add(), drain() and pending() from any thread. One reaper thread, started with the first
// stream, looks at the streams handed over: a stream whose decoder has ended is destroyed on a thread
// of its own, so that a close that blocks holds up nobody; streams whose decoder is still busy are
// looked at again after a while, sooner at first, since an interrupted decoder normally ends within
// milliseconds. State::mutex guards the lists and counts; the destroying threads hold the state, not
// the reaper, so that they may outlive it.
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
    Reaper();
    // Waits a moment for the reaper thread; a stream whose decoder or close is stuck for good is left
    // to the end of the process rather than waited for.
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
    struct State;
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread thread_;  // started by the first add(), under State::mutex
};

}  // namespace audio
