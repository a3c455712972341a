#include "Output.h"

#include "FileSystems.h"

#include <SDL.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <type_traits>
#include <vector>

namespace audio {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Output::Shared {
    DeviceFormat format;
    Hooks hooks;
    std::mutex mix;
    std::mutex hookMutex;

    std::mutex mutex;
    std::condition_variable wake;      // to the output thread: a request, or quit
    std::condition_variable answered;  // from it: an answer, or its end
    uint64_t requests = 0;             // guarded by mutex: request() calls so far
    uint64_t answers = 0;              // guarded by mutex: how many of them have been answered
    Clock::time_point pendingSince{};  // guarded by mutex: since when the oldest unanswered one waits
    State state = State::Closed;       // guarded by mutex
    bool quit = false;                 // guarded by mutex
    bool quitting = false;             // guarded by hookMutex and by mix: once set, no hook and no mix runs
    bool finished = false;             // guarded by mutex: the output thread has ended
    std::atomic<bool> stuck{false};
};

// One opened device. The callback reaches everything through it. A device whose close did not return
// in time is never freed, since SDL may yet call back with it once the server answers.
struct Output::Device {
    std::shared_ptr<Shared> shared;
    SDL_AudioDeviceID id = 0;
    bool live = true;                      // guarded by shared->mix: false once it is being closed
    std::atomic<int64_t> lastCallback{0};  // steady-clock nanoseconds
};

namespace {

// Set once any device could not be closed in time, in any output of the process.
std::atomic<bool> anyStuckDevice{false};

// Devices whose close did not return in time: kept for the life of the process, since SDL may yet call
// back with them once their server answers. Never destroyed, so that they stay reachable to the end.
std::mutex abandonedMutex;
auto *const abandoned = new std::vector<void *>;

void markStuck(std::atomic<bool> &stuck) {
    stuck = true;
    anyStuckDevice = true;
}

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

}  // namespace

void Output::callback(void *userdata, unsigned char *out, int bytes) {
    auto *device = static_cast<Device *>(userdata);
    device->lastCallback.store(steadyNs(), std::memory_order_relaxed);
    Shared &s = *device->shared;
    std::lock_guard lock(s.mix);
    if (device->live && !s.quitting)
        s.hooks.mix(reinterpret_cast<int16_t *>(out), bytes / int(sizeof(int16_t) * s.format.channels));
    else
        std::memset(out, 0, size_t(bytes));
}

Output::Output(DeviceFormat format, Hooks hooks) : shared_(std::make_shared<Shared>()) {
    shared_->format = format;
    shared_->hooks = std::move(hooks);
    thread_ = std::thread(&Output::run, shared_);
}

Output::~Output() {
    {
        std::scoped_lock cut(shared_->hookMutex, shared_->mix);
        shared_->quitting = true;
    }
    {
        std::unique_lock lock(shared_->mutex);
        shared_->quit = true;
        shared_->wake.notify_one();
        // Closing takes a moment at most; an open held up by the server may take any time.
        if (!shared_->answered.wait_for(lock, 2 * kPatience, [this] { return shared_->finished; }))
            markStuck(shared_->stuck);
    }
    if (shared_->stuck) thread_.detach();
    else thread_.join();
}

Output::State Output::state() const {
    std::lock_guard lock(shared_->mutex);
    const bool unanswered = shared_->requests != shared_->answers && !shared_->finished &&
                            Clock::now() - shared_->pendingSince >= kAnswerGrace;
    return unanswered ? State::Failed : shared_->state;
}

void Output::request() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->requests == shared_->answers) shared_->pendingSince = Clock::now();
    ++shared_->requests;
    shared_->wake.notify_one();
}

// A hook's answer, or the answer's default once the hooks are cut off.
template <class Hook> auto Output::call(Shared &s, const Hook &hook) {
    std::lock_guard lock(s.hookMutex);
    using Result = decltype(hook());
    if constexpr (std::is_void_v<Result>) {
        if (!s.quitting) hook();
    } else {
        return s.quitting ? Result{} : hook();
    }
}

std::mutex &Output::mixMutex() { return shared_->mix; }

bool Output::stuck() const { return shared_->stuck; }

bool Output::anyStuck() { return anyStuckDevice; }

Output::Device *Output::openDevice(const std::shared_ptr<Shared> &s) {
    auto *device = new Device{s};
    SDL_AudioSpec want{}, have{};
    want.freq = s->format.rate;
    want.format = AUDIO_S16SYS;
    want.channels = Uint8(s->format.channels);
    want.samples = kDeviceFrames;
    want.callback = &Output::callback;
    want.userdata = device;
    // No changes allowed: SDL converts when the hardware differs, so the format stays what the
    // streams were made for.
    device->id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device->id == 0) {
        delete device;
        return nullptr;
    }
    device->lastCallback = steadyNs();
    SDL_PauseAudioDevice(device->id, 0);
    return device;
}

bool Output::lost(const Device &device) {
    return SDL_GetAudioDeviceStatus(device.id) == SDL_AUDIO_STOPPED ||
           steadyNs() - device.lastCallback.load(std::memory_order_relaxed) > std::chrono::nanoseconds(kStalled).count();
}

// Cuts the device's callback off from the streams, then closes it on a thread of its own, waiting a
// moment at most: SDL's close waits for its audio thread, which a stalled server holds.
void Output::closeDevice(Shared &s, Device *device) {
    {
        std::lock_guard lock(s.mix);
        device->live = false;
    }
    auto closed = std::make_shared<Flag>();
    std::thread([id = device->id, closed] {
        SDL_CloseAudioDevice(id);
        closed->raise();
    }).detach();
    if (closed->waitFor(kPatience)) {
        delete device;
    } else {
        markStuck(s.stuck);
        std::lock_guard lock(abandonedMutex);
        abandoned->push_back(device);
    }
}

// SDL's sound-server backends hold one connection for all their devices, made when SDL's audio
// starts: once the server is gone, no device opens again until SDL's audio is started anew. Done
// before each retry, with the backend that worked before, but never while a device that a stalled
// server holds is still closing: stopping SDL's audio would wait for it.
void Output::restartAudio(const std::string &driver) {
    if (anyStuckDevice) return;
    if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (!driver.empty()) SDL_SetHint(SDL_HINT_AUDIODRIVER, driver.c_str());
    SDL_InitSubSystem(SDL_INIT_AUDIO);
}

void Output::run(std::shared_ptr<Shared> s) {
    Device *device = nullptr;
    std::string driver;  // the SDL backend the first device opened with
    bool retrying = false;  // sound is wanted and there is no device: try again at nextTry
    Clock::time_point nextTry{}, idleSince{};
    uint64_t handled = 0;
    std::unique_lock lock(s->mutex);
    auto answer = [&](State state, uint64_t requests) {
        lock.lock();
        s->state = state;
        s->answers = handled = requests;
        s->pendingSince = Clock::now();  // whatever came meanwhile waits from now
        s->answered.notify_all();
    };
    for (;;) {
        const auto until = device ? Clock::now() + kWatch : retrying ? nextTry : Clock::time_point::max();
        s->wake.wait_until(lock, until, [&] { return s->quit || s->requests != handled; });
        if (s->quit) break;
        const uint64_t requests = s->requests;
        const bool asked = requests != handled;
        lock.unlock();

        if (device && lost(*device)) {
            closeDevice(*s, device);
            device = nullptr;
            call(*s, s->hooks.lost);
            retrying = call(*s, s->hooks.wantsSound);
            nextTry = Clock::now() + kRetry;
            answer(State::Failed, requests);
            continue;
        }
        if (device) {
            if (asked || call(*s, s->hooks.wantsSound)) {
                idleSince = {};
            } else if (idleSince == Clock::time_point{}) {
                idleSince = Clock::now();
            } else if (Clock::now() - idleSince >= kIdleClose) {
                closeDevice(*s, device);
                device = nullptr;
                answer(State::Closed, requests);
                continue;
            }
            answer(State::Open, requests);
            continue;
        }
        if (!asked && !(retrying && call(*s, s->hooks.wantsSound))) {
            retrying = false;
            lock.lock();
            continue;
        }
        if (!asked && Clock::now() < nextTry) {  // woken early: the retry is not due yet
            lock.lock();
            continue;
        }
        // The first buffer should hold sound: the stream that is starting gets a moment to decode.
        for (auto end = Clock::now() + 200ms; Clock::now() < end && !call(*s, s->hooks.soundReady);)
            std::this_thread::sleep_for(1ms);
        if (retrying) restartAudio(driver);
        device = openDevice(s);
        if (device && driver.empty()) driver = SDL_GetCurrentAudioDriver();
        retrying = device == nullptr;
        nextTry = Clock::now() + kRetry;
        idleSince = {};
        answer(device ? State::Open : State::Failed, requests);
    }
    lock.unlock();
    if (device) closeDevice(*s, device);
    lock.lock();
    s->finished = true;
    s->answered.notify_all();
}

}  // namespace audio
