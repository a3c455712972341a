// What a sound device is to the output: a connection to the sound system that takes mixed sound from a
// Feed. Two kinds: the sound server's own client library (PulseAudio, and PipeWire through its
// PulseAudio service), handed a couple of seconds at a time so that this process seldom wakes; and SDL,
// whose callback takes a tenth of a second at a time, for every other sound system.
//
// The timeline: every frame the output hands to any device gets the next number of one count that runs
// for the life of the output, across devices. Streams remember where on it their sound went, so that
// what is being heard (played()) tells each stream its position.
//
// Threads: the output thread opens and closes devices. The device's own thread (SDL's audio thread, or
// the client library's) pulls from the Feed. Any thread may call played(), cut() and resume(), which
// never wait for the sound server.
#pragma once

#include "PcmSource.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace audio {

struct MixResult {
    int frames = 0;     // frames mixed from the start of the buffer, all of them sound
    bool more = false;  // a stream is playing and has more to come than it gave
};

// The sound all devices take, one at a time.
struct Feed {
    DeviceFormat format;
    // Mixes up to `frames` frames at timeline frame `at`; called under `mix`.
    std::function<MixResult(int16_t *out, int frames, int64_t at)> mixer;
    std::mutex mix;         // held while mixing; whoever changes what is mixed takes it too
    bool quitting = false;  // guarded by mix: once set, nothing is mixed any more
    // Set before any device opens; any thread, any lock: a device has found itself lost (a stalled
    // server), and the output thread is to look at it now rather than at its next round.
    std::function<void()> alarm;
    int64_t written = 0;    // guarded by mix: timeline frames handed to devices so far

    // Device thread: `live` false (a device being closed) or quitting gives nothing. With `pad`, the
    // rest of the buffer is silence and counts on the timeline too (a device that plays what it is
    // given at its own pace); without it only the sound counts.
    MixResult pull(int16_t *out, int frames, const bool &live, bool pad);
};

class Device {
public:
    virtual ~Device() = default;
    // Output thread: the server or the card went away, or has stopped answering.
    virtual bool lost() = 0;
    // The timeline frame being heard now; never more than what was handed.
    virtual int64_t played() = 0;
    // Drops what was handed and not yet heard, where the device holds enough for that to matter, and
    // returns the timeline frame from which nothing handed will be heard. `hold`: nothing is meant to
    // sound for now, so the device stops at once.
    virtual int64_t cut(bool hold) = 0;
    // Sound may be ready: hand it now rather than when the device next asks.
    virtual void resume() = 0;
    // Output thread: cuts the device off from the feed and closes it. False when the close did not
    // return in time and was left to finish: the object must then never be destroyed.
    virtual bool close() = 0;
    // How often the output thread looks at it.
    virtual std::chrono::milliseconds watchEvery() const = 0;
    // Once lost, how soon another is opened in its place.
    virtual std::chrono::milliseconds reopenAfter() const = 0;
};

// SDL's default device. Null when it cannot be opened. `driver`: the SDL backend to restart with
// after a loss (empty until one worked; set by the first success).
std::unique_ptr<Device> openSdlDevice(const std::shared_ptr<Feed> &feed, std::string &driver, bool restart);
// True once an SDL device could not be closed in time anywhere in the process.
bool sdlStuck();

// The sound server through its own client library. Null when there is none (`*noServer` set: use SDL),
// or when it failed or `cancelled` came true before it answered. Waits for the server as long as it
// takes; it never blocks on it otherwise.
std::unique_ptr<Device> openPulseDevice(const std::shared_ptr<Feed> &feed, const std::function<bool()> &cancelled,
                                        bool *noServer);
// Whether this build and this run use the sound server's library: not when SDL's backend is chosen
// by name (SDL_AUDIODRIVER), as tests and users who want a particular one do.
bool pulseWanted();

}  // namespace audio
