// The sound device, kept by a thread of its own: opened when something is to play, watched while open,
// reopened about once a second after it was lost or could not be opened, and closed once nothing has
// been meant to play for a few seconds, so that the sound server can let the card sleep and nothing
// here wakes while the player is silent. The device is the sound server's own (Device.h) where there
// is one, else SDL's.
//
// Threads:
//   - The output thread is the only one that opens, watches and closes the device. Opening can wait
//     for as long as the sound server likes (a stopped server never answers); a close that does not
//     return within a moment is left to finish on its own, with its device cut off from the mix first.
//   - The device's own thread mixes, under mixMutex().
//   - Any thread calls request(), state(), played(), cut(), resume() and mixMutex(); none of them waits
//     for the sound server.
// Locks: Shared::mutex guards the requests, answers and state; the feed's mix lock guards what is
// mixed; Shared::hookMutex is held by the output thread around each hook call, and by the destructor to
// cut the hooks off; Shared::deviceMutex guards which device is current. Lock order: hooks, then the
// caller's own lock (the hooks take the engine's), then deviceMutex, then the device's, then mix; mutex
// is taken alone.
#pragma once

#include "Device.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace audio {

class Output {
public:
    struct Hooks {
        // The device's thread, under mixMutex(): mixes up to `frames` interleaved frames of the
        // device's format, the first of them at timeline frame `at`.
        std::function<MixResult(int16_t *out, int frames, int64_t at)> mix;
        // The output thread: whether any stream is meant to be heard now.
        std::function<bool()> wantsSound;
        // The output thread: whether a stream that is meant to be heard has decoded sound ready.
        std::function<bool()> soundReady;
        // The output thread, after a device was lost: what it was handed from timeline frame `heard`
        // on was not played, and is to be sent again to the next one.
        std::function<void(int64_t heard)> lost;
    };

    // The output thread is told to stop, and waited for a moment at most; if it is held up in a call
    // to the sound server, it is left to end on its own, cut off from the hooks and the mix first, so
    // that whatever the server answers later reaches nothing of the caller's.
    Output(DeviceFormat format, Hooks hooks);
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    enum class State {
        Closed,  // no device, and none asked for (or the answer is still to come)
        Open,    // open, and its callback keeps coming
        Failed,  // the latest open failed, the device was lost, or an open has gone unanswered for
                 // kAnswerGrace (a hung server); tried again while sound is wanted
    };
    State state() const;

    // Asks for the device, opened on the output thread; returns at once. state() tells how it went.
    void request();

    // Held by the device while it mixes; whoever changes what is mixed takes it too.
    std::mutex &mixMutex();

    // The timeline frame being heard now (Device.h); with no device, everything handed was.
    int64_t played();
    // Drops what the device holds and has not played, and returns the timeline frame from which
    // nothing handed will be heard. `hold`: nothing is meant to sound now. Streams are then to go on
    // from what they had at that frame.
    int64_t cut(bool hold);
    // Something is meant to sound: the device takes it now.
    void resume();

    // True once a device could not be closed in time, or the output thread could not be waited for:
    // SDL's audio must then not be shut down, since that would wait for them.
    bool stuck() const;
    static bool anyStuck();  // ... of any output of the process

    // How long the device stays open with nothing meant to be heard: longer than the second between
    // two entries of the playlist, short enough that a paused player soon costs nothing.
    static constexpr std::chrono::seconds kIdleClose{5};
    // How often the output thread looks at an open SDL device; one whose callback has not come for
    // kStalled is taken as lost (a stalled server).
    static constexpr std::chrono::milliseconds kWatch{500};
    static constexpr std::chrono::seconds kStalled{2};
    // An open the server has not answered in this time counts as failed, though the output thread
    // keeps waiting for it: a working server answers in a few hundred milliseconds at most.
    static constexpr std::chrono::seconds kAnswerGrace{1};
    // While the device is wanted but cannot be opened, the output thread tries this often.
    static constexpr std::chrono::seconds kRetry{1};
    // How long a close or the output thread is waited for before it is left to finish on its own.
    static constexpr std::chrono::milliseconds kPatience{500};
    // Device frames per callback of SDL: its buffer, 93 ms at 44.1 kHz. Larger than a game would use:
    // a music player trades the latency of pause and stop for fewer wake-ups of the sound system. The
    // first sound does not wait behind it, since the device opens only when something plays.
    static constexpr int kDeviceFrames = 4096;

private:
    struct Shared;
    static void run(std::shared_ptr<Shared> shared);
    template <class Hook> static auto call(Shared &shared, const Hook &hook);
    static std::unique_ptr<Device> openDevice(Shared &shared, std::string &sdlDriver, bool retrying);
    // Returns what the device had played when it went.
    static int64_t closeDevice(Shared &shared, std::unique_ptr<Device> device);

    std::shared_ptr<Shared> shared_;  // also held by the output thread and by abandoned devices
    std::thread thread_;
};

}  // namespace audio
