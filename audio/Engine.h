// The process's sound output and its streams: one SDL device that every stream is mixed into.
//
// Threads: control calls (the contract's functions) may come from any thread and are serialised by
// mutex_. The SDL audio callback reads mixing_ and the streams' callback-side state; SDL holds its
// device lock around every callback, and the control side takes that same lock only to add or remove a
// stream from mixing_. Lock order: mutex_, then the device lock.
#pragma once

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

    // Opens the default output (device -1). False, quietly, when there is no device or it is open.
    bool init(int device, DWORD freq);
    // Closes the device and frees every stream; init() may run again. Tests use it to flush captures.
    void shutdown();

    HSTREAM create(const std::string &path, std::string *why);
    bool free(HSTREAM handle);
    // Runs fn on the stream under the control lock; false when the handle names no stream.
    bool with(HSTREAM handle, const std::function<void(Stream &)> &fn);

    // Device frames per callback: SDL's buffer, 46 ms at 44.1 kHz. The sound server queues about one
    // buffer, so this is most of the wait from play to sound; smaller would wake the device more often
    // for little gain.
    static constexpr int kDeviceFrames = 2048;

private:
    Engine() = default;
    static void callback(void *self, unsigned char *out, int bytes);
    void mix(int16_t *out, int frames);

    std::mutex mutex_;
    std::map<HSTREAM, std::unique_ptr<Stream>> streams_;  // guarded by mutex_
    DWORD nextHandle_ = 0x10000;                          // guarded by mutex_; never reused in a run
    DeviceFormat format_;                                 // guarded by mutex_, fixed while open
    uint32_t device_ = 0;                                 // SDL device id, 0 when closed

    // Guarded by the SDL device lock.
    std::vector<Stream *> mixing_;
    std::vector<int32_t> mixBuffer_;
};

}  // namespace audio
