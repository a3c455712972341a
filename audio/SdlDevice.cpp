// SDL's default device: its callback takes kDeviceFrames at a time on SDL's audio thread.
#include "Device.h"
#include "FileSystems.h"
#include "Output.h"

#include <SDL.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

namespace audio {

namespace {

// Set once any device could not be closed in time.
std::atomic<bool> anyStuckDevice{false};

// Devices whose close did not return in time: kept for the life of the process, since SDL may yet call
// back with them once their server answers. Never destroyed, so that they stay reachable to the end.
std::mutex abandonedMutex;
auto *const abandoned = new std::vector<void *>;

// A flag one thread raises and another waits on for a while.
struct Flag {
    std::mutex mutex;
    std::condition_variable raised;
    bool up = false;
    void raise() {
        std::lock_guard lock(mutex);
        up = true;
        raised.notify_all();
    }
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return raised.wait_for(lock, limit, [this] { return up; });
    }
};

class SdlDevice final : public Device {
public:
    explicit SdlDevice(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}

    bool open() {
        SDL_AudioSpec want{}, have{};
        want.freq = feed_->format.rate;
        want.format = AUDIO_S16SYS;
        want.channels = Uint8(feed_->format.channels);
        want.samples = Output::kDeviceFrames;
        want.callback = &SdlDevice::callback;
        want.userdata = this;
        // No changes allowed: SDL converts when the hardware differs, so the format stays what the
        // streams were made for.
        id_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (id_ == 0) return false;
        lastCallback_ = steadyNs();
        SDL_PauseAudioDevice(id_, 0);
        return true;
    }

    bool lost() override {
        return SDL_GetAudioDeviceStatus(id_) == SDL_AUDIO_STOPPED ||
               steadyNs() - lastCallback_.load(std::memory_order_relaxed) >
                   std::chrono::nanoseconds(Output::kStalled).count();
    }

    // What the callbacks before this one handed has left SDL's buffer: that is what is being heard.
    int64_t played() override { return playedMark_.load(std::memory_order_acquire); }

    // A tenth of a second is not worth dropping: everything handed will be heard.
    int64_t cut(bool) override {
        std::lock_guard lock(feed_->mix);
        return feed_->written;
    }

    void resume() override {}  // the callback comes on its own

    // Cuts the callback off from the feed, then closes the device on a thread of its own, waiting a
    // moment at most: SDL's close waits for its audio thread, which a stalled server holds.
    bool close() override {
        {
            std::lock_guard lock(feed_->mix);
            live_ = false;
        }
        auto closed = std::make_shared<Flag>();
        std::thread([id = id_, closed] {
            SDL_CloseAudioDevice(id);
            closed->raise();
        }).detach();
        if (closed->waitFor(Output::kPatience)) return true;
        anyStuckDevice = true;
        std::lock_guard lock(abandonedMutex);
        abandoned->push_back(this);
        return false;
    }

    std::chrono::milliseconds watchEvery() const override { return Output::kWatch; }
    std::chrono::milliseconds reopenAfter() const override { return Output::kRetry; }

private:
    static void callback(void *userdata, unsigned char *out, int bytes) {
        auto *self = static_cast<SdlDevice *>(userdata);
        self->lastCallback_.store(steadyNs(), std::memory_order_relaxed);
        Feed &feed = *self->feed_;
        const int frames = bytes / int(sizeof(int16_t) * feed.format.channels);
        std::lock_guard lock(feed.mix);
        self->playedMark_.store(feed.written, std::memory_order_release);
        feed.pull(reinterpret_cast<int16_t *>(out), frames, self->live_, true);
    }

    std::shared_ptr<Feed> feed_;
    SDL_AudioDeviceID id_ = 0;
    bool live_ = true;                      // guarded by feed_->mix: false once it is being closed
    std::atomic<int64_t> lastCallback_{0};  // steady-clock nanoseconds
    std::atomic<int64_t> playedMark_{0};
};

// SDL's sound-server backends hold one connection for all their devices, made when SDL's audio
// starts: once the server is gone, no device opens again until SDL's audio is started anew. Done
// before each retry, with the backend that worked before, but never while a device that a stalled
// server holds is still closing: stopping SDL's audio would wait for it.
void restartAudio(const std::string &driver) {
    if (anyStuckDevice) return;
    if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (!driver.empty()) SDL_SetHint(SDL_HINT_AUDIODRIVER, driver.c_str());
    SDL_InitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace

MixResult Feed::pull(int16_t *out, int frames, const bool &live, bool pad) {
    MixResult got;
    if (live && !quitting) got = mixer(out, frames, written);
    if (pad) {
        std::memset(out + size_t(got.frames) * format.channels, 0,
                    size_t(frames - got.frames) * format.channels * sizeof(int16_t));
        written += frames;
    } else {
        written += got.frames;
    }
    return got;
}

std::unique_ptr<Device> openSdlDevice(const std::shared_ptr<Feed> &feed, std::string &driver, bool restart) {
    if (restart) restartAudio(driver);
    if (!SDL_WasInit(SDL_INIT_AUDIO)) SDL_InitSubSystem(SDL_INIT_AUDIO);
    auto device = std::make_unique<SdlDevice>(feed);
    if (!device->open()) return nullptr;
    if (driver.empty() && SDL_GetCurrentAudioDriver()) driver = SDL_GetCurrentAudioDriver();
    return device;
}

bool sdlStuck() { return anyStuckDevice; }

}  // namespace audio
