#include "Output.h"
#include "ThreadName.h"

#include <atomic>
#include <condition_variable>
#include <optional>
#include <type_traits>

namespace audio {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Output::Shared {
    std::shared_ptr<Feed> feed = std::make_shared<Feed>();
    Hooks hooks;
    std::mutex hookMutex;
    bool hooksCut = false;  // guarded by hookMutex: once set, no hook runs

    std::mutex deviceMutex;
    Device *device = nullptr;  // guarded by deviceMutex: the open device, owned by the output thread
    // Guarded by deviceMutex: what the last device had played when it went, until the next one opens.
    // Its unplayed rest is not heard, though it was handed: a lost device's streams go on from here.
    std::optional<int64_t> heardWithoutDevice;

    std::mutex mutex;
    std::condition_variable wake;      // to the output thread: a request, or quit
    std::condition_variable answered;  // from it: an answer, or its end
    uint64_t requests = 0;             // guarded by mutex: request() calls so far
    uint64_t answers = 0;              // guarded by mutex: how many of them have been answered
    Clock::time_point pendingSince{};  // guarded by mutex: since when the oldest unanswered one waits
    State state = State::Closed;       // guarded by mutex
    bool quit = false;                 // guarded by mutex
    bool alarmed = false;              // guarded by mutex: the device has found itself lost
    bool finished = false;             // guarded by mutex: the output thread has ended
    std::atomic<bool> stuck{false};
};

namespace {

// Set once the output thread of any output could not be waited for.
std::atomic<bool> anyStuckOutput{false};

}  // namespace

Output::Output(DeviceFormat format, Hooks hooks) : shared_(std::make_shared<Shared>()) {
    shared_->feed->format = format;
    shared_->feed->mixer = hooks.mix;
    shared_->feed->alarm = [weak = std::weak_ptr<Shared>(shared_)] {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mutex);
            s->alarmed = true;
            s->wake.notify_one();
        }
    };
    shared_->hooks = std::move(hooks);
    thread_ = std::thread(&Output::run, shared_);
}

Output::~Output() {
    {
        std::scoped_lock cut(shared_->hookMutex, shared_->feed->mix);
        shared_->hooksCut = true;
        shared_->feed->quitting = true;
    }
    {
        std::unique_lock lock(shared_->mutex);
        shared_->quit = true;
        shared_->wake.notify_one();
        // Closing takes a moment at most; an open held up by the server may take any time.
        if (!shared_->answered.wait_for(lock, 2 * kPatience, [this] { return shared_->finished; })) {
            shared_->stuck = true;
            anyStuckOutput = true;
        }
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

int64_t Output::played() {
    {
        std::lock_guard lock(shared_->deviceMutex);
        if (shared_->device) return shared_->device->played();
        if (shared_->heardWithoutDevice) return *shared_->heardWithoutDevice;
    }
    std::lock_guard lock(shared_->feed->mix);
    return shared_->feed->written;
}

int64_t Output::cut(bool hold) {
    {
        std::lock_guard lock(shared_->deviceMutex);
        if (shared_->device) return shared_->device->cut(hold);
        if (shared_->heardWithoutDevice) return *shared_->heardWithoutDevice;
    }
    std::lock_guard lock(shared_->feed->mix);
    return shared_->feed->written;
}

void Output::resume() {
    std::lock_guard lock(shared_->deviceMutex);
    if (shared_->device) shared_->device->resume();
}

// A hook's answer, or the answer's default once the hooks are cut off.
template <class Hook> auto Output::call(Shared &s, const Hook &hook) {
    std::lock_guard lock(s.hookMutex);
    using Result = decltype(hook());
    if constexpr (std::is_void_v<Result>) {
        if (!s.hooksCut) hook();
    } else {
        return s.hooksCut ? Result{} : hook();
    }
}

std::mutex &Output::mixMutex() { return shared_->feed->mix; }

bool Output::stuck() const { return shared_->stuck; }

bool Output::anyStuck() { return anyStuckOutput || sdlStuck(); }

// The sound server's own library where there is a server; SDL where there is none, or where SDL's
// backend was chosen by name.
std::unique_ptr<Device> Output::openDevice(Shared &s, std::string &sdlDriver, bool retrying) {
    if (pulseWanted()) {
        bool noServer = false;
        auto cancelled = [&s] {
            std::lock_guard lock(s.mutex);
            return s.quit;
        };
        if (auto device = openPulseDevice(s.feed, cancelled, &noServer)) return device;
        if (!noServer || cancelled()) return nullptr;
    }
    return openSdlDevice(s.feed, sdlDriver, retrying);
}

int64_t Output::closeDevice(Shared &s, std::unique_ptr<Device> device) {
    int64_t heard;
    {
        std::lock_guard lock(s.deviceMutex);
        heard = device->played();
        s.heardWithoutDevice = heard;
        s.device = nullptr;
    }
    if (!device->close()) {
        s.stuck = true;
        (void)device.release();  // its callback may yet come: it stays for the life of the process
    }
    return heard;
}

void Output::run(std::shared_ptr<Shared> s) {
    nameThisThread("qarvel-output");
    std::unique_ptr<Device> device;
    std::string sdlDriver;  // the SDL backend the first SDL device opened with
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
        const auto until = device ? Clock::now() + device->watchEvery()
                                  : retrying ? nextTry : Clock::time_point::max();
        s->wake.wait_until(lock, until, [&] { return s->quit || s->alarmed || s->requests != handled; });
        if (s->quit) break;
        s->alarmed = false;
        const uint64_t requests = s->requests;
        const bool asked = requests != handled;
        lock.unlock();

        if (device && device->lost()) {
            const auto reopenAfter = device->reopenAfter();
            const int64_t heard = closeDevice(*s, std::move(device));
            call(*s, [&] { s->hooks.lost(heard); });
            retrying = call(*s, s->hooks.wantsSound);
            nextTry = Clock::now() + reopenAfter;
            answer(State::Failed, requests);
            continue;
        }
        if (device) {
            if (asked || call(*s, s->hooks.wantsSound)) {
                idleSince = {};
            } else if (idleSince == Clock::time_point{}) {
                idleSince = Clock::now();
            } else if (Clock::now() - idleSince >= kIdleClose) {
                closeDevice(*s, std::move(device));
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
        device = openDevice(*s, sdlDriver, retrying);
        if (device) {
            std::lock_guard deviceLock(s->deviceMutex);
            s->device = device.get();
            s->heardWithoutDevice.reset();
            device->resume();
        }
        retrying = device == nullptr;
        nextTry = Clock::now() + kRetry;
        idleSince = {};
        answer(device ? State::Open : State::Failed, requests);
    }
    lock.unlock();
    if (device) closeDevice(*s, std::move(device));
    lock.lock();
    s->finished = true;
    s->answered.notify_all();
}

}  // namespace audio
