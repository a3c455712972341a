// The process's sound output and its streams: one SDL device that every stream is mixed into.
//
// Threads: control calls (the contract's functions) may come from any thread and are serialised by
// mutex_. The SDL audio callback reads mixing_ and the streams' callback-side state; SDL holds its
// device lock around every callback, and the control side takes that same lock only to add or remove a
// stream from mixing_. Lock order: mutex_, then the device lock. Before the device is open there is no
// callback, and mixing_ is the control side's alone.
#pragma once

#include "Reaper.h"
#include "Stream.h"
#include "bass.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace audio {

class Engine {
public:
    static Engine &instance();
    ~Engine();

    // Readies the default output (device -1), which opens at the first play. False, quietly, when there
    // is no sound system or it is ready already.
    bool init(int device, DWORD freq);
    // Closes the device and frees every stream; init() may run again. Tests use it to flush captures.
    void shutdown();

    HSTREAM create(const std::string &path, std::string *why);
    // Takes the stream out of the mix at once; its decoder is stopped and joined off this thread.
    bool free(HSTREAM handle);
    // Waits until every freed stream is gone: for tests and the fuzzer, which count what is left.
    void drainFreed() { reaper_.drain(); }
    // Plays the stream, opening the device if nothing has played yet; false when either fails.
    bool play(HSTREAM handle, bool restart);
    // Runs fn on the stream under the control lock; false when the handle names no stream.
    bool with(HSTREAM handle, const std::function<void(Stream &)> &fn);

    // Device frames per callback: SDL's buffer, 93 ms at 44.1 kHz. Larger than a game would use: a
    // music player trades the latency of pause and stop for fewer wake-ups of the sound system. The
    // first sound does not wait behind it, since the device opens only when something plays.
    static constexpr int kDeviceFrames = 4096;

private:
    Engine() = default;
    bool openDevice(const Stream &first);  // with mutex_ held
    static void callback(void *self, unsigned char *out, int bytes);
    void mix(int16_t *out, int frames);

    std::mutex mutex_;
    std::map<HSTREAM, std::unique_ptr<Stream>> streams_;  // guarded by mutex_
    DWORD nextHandle_ = 0x10000;                          // guarded by mutex_; never reused in a run
    bool initialized_ = false;                            // guarded by mutex_
    DeviceFormat format_;                                 // guarded by mutex_, fixed while initialized
    uint32_t device_ = 0;                                 // SDL device id, 0 until the first play

    Reaper reaper_;  // destroys freed streams off the caller's thread

    // Guarded by the SDL device lock.
    std::vector<Stream *> mixing_;
    std::vector<int32_t> mixBuffer_;
};

}  // namespace audio
