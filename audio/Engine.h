// The process's sound output and its streams: one device (Output) that every stream is mixed into.
//
// Threads: control calls (the contract's functions) may come from any thread and are serialised by
// mutex_. The device's callback mixes mixing_ under the output's mix lock; the control side takes that
// lock only to add or remove a stream. The output thread calls back into the engine (whether sound is
// wanted, whether it is ready, that the device was lost) holding only the output's hook lock, which
// the output's destructor takes to cut those calls off. Lock order: the output's hook lock, then
// mutex_, then the output's other locks. Creates and existence tests run on threads of their own
// (FileSystems.h), which take none of these.
#pragma once

#include "Output.h"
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

    // Readies the default output (device -1), which opens when something plays. False, quietly, when
    // there is no sound system or it is ready already.
    bool init(int device, DWORD freq);
    // Closes the device and frees every stream; init() may run again. Tests use it to flush captures.
    // Never waits on a stuck sound server for more than a moment.
    void shutdown();

    // Opens the file on a thread of its own and waits for it at most kCreatePatience: a file that does
    // not answer costs the caller that wait once, and 0; while its read stays stuck, creates of that
    // file fail at once, and so do those of every file on its file system if that does not answer either.
    HSTREAM create(const std::string &path, std::string *why);
    // Takes the stream out of the mix at once; its decoder is stopped and joined off this thread.
    bool free(HSTREAM handle);
    // Waits until every freed stream is gone: for tests and the fuzzer, which count what is left.
    void drainFreed() { reaper_.drain(); }
    // Freed streams not yet gone: one stuck in a read stays until the read returns.
    size_t freedPending() { return reaper_.pending(); }
    // Plays the stream and asks for the device, which opens on the output's thread: returns at once.
    // False when the handle names no stream, or when the device is known to be missing (it could not
    // be opened, was lost, or the server leaves an open unanswered): the stream then stays meant to
    // play, reports itself stalled, and sounds as soon as the output gets a device.
    bool play(HSTREAM handle, bool restart);
    // Pause, stop and seek. What the device holds and has not played is dropped, so that it is not
    // heard after them, and every stream goes on from what was heard.
    bool pause(HSTREAM handle);
    bool stop(HSTREAM handle);
    bool seek(HSTREAM handle, uint64_t bytes);  // false beyond the end
    // Runs fn on the stream under the control lock; false when the handle names no stream.
    bool with(HSTREAM handle, const std::function<void(Stream &)> &fn);
    // ... with the timeline frame being heard now, for what depends on it (Stream.h).
    bool heard(HSTREAM handle, const std::function<void(Stream &, int64_t heard)> &fn);
    // True when the device was lost or could not be opened, and has not been had back since.
    bool deviceFailed() const;
    // Streams made from now on decode in this process rather than each in a confined process of its
    // own (DecoderProcess.h): for the fuzzer, and for tests that break a decoder's reads from inside.
    static void decodeInProcess(bool yes);

    static constexpr int kDeviceFrames = Output::kDeviceFrames;
    // How long a create waits for the file's headers: a USB disk waking up takes a second or two, a
    // share that no longer answers takes for ever.
    static constexpr std::chrono::milliseconds kCreatePatience{2000};
    // How long shutdown waits for freed streams to go; one stuck in a read is left to the process's end.
    static constexpr std::chrono::milliseconds kShutdownPatience{300};

private:
    Engine() = default;
    static std::unique_ptr<PcmSource> openBounded(const std::string &path, const DeviceFormat &format,
                                                std::string *why);
    MixResult mix(int16_t *out, int frames, int64_t at);  // the device's thread, under the output's mix lock
    bool wantsSound();                        // the output thread
    bool soundReady();                        // the output thread
    void deviceLost(int64_t heard);           // the output thread
    void cutAll();                            // under mutex_: see pause()

    mutable std::mutex mutex_;
    std::map<HSTREAM, std::unique_ptr<Stream>> streams_;  // guarded by mutex_
    DWORD nextHandle_ = 0x10000;                          // guarded by mutex_; never reused in a run
    bool initialized_ = false;                            // guarded by mutex_
    DeviceFormat format_;                                 // guarded by mutex_, fixed while initialized
    std::unique_ptr<Output> output_;                      // guarded by mutex_: made by init()
    Reaper reaper_;                                       // destroys freed streams off the caller's thread

    // Guarded by the output's mix lock.
    std::vector<Stream *> mixing_;
    std::vector<int32_t> mixBuffer_;
};

}  // namespace audio
