#include "Reaper.h"
#include "ThreadName.h"

#include <algorithm>

namespace audio {

struct Reaper::State {
    std::mutex mutex;
    std::condition_variable work, idle, ended;
    std::vector<std::unique_ptr<Stream>> streams;  // guarded by mutex: handed over, decoder maybe busy
    size_t destroying = 0;                         // guarded by mutex: being destroyed on their threads
    bool arrived = false;                          // guarded by mutex: a stream came since the last look
    bool quit = false;                             // guarded by mutex
    bool running = false;                          // guarded by mutex: the reaper thread has not ended
    bool done() const { return streams.empty() && destroying == 0; }
};

// How long the end of the program waits for the reaper thread, which never waits on a stream itself.
constexpr std::chrono::milliseconds kReaperPatience{500};

Reaper::Reaper() : state_(std::make_shared<State>()) {}

Reaper::~Reaper() {
    std::unique_lock lock(state_->mutex);
    state_->quit = true;
    state_->work.notify_one();
    const bool ended = state_->ended.wait_for(lock, kReaperPatience, [this] { return !state_->running; });
    lock.unlock();
    if (!thread_.joinable()) return;
    if (ended) thread_.join();
    else thread_.detach();
}

void Reaper::add(std::unique_ptr<Stream> stream) {
    stream->abandon();
    std::lock_guard lock(state_->mutex);
    state_->streams.push_back(std::move(stream));
    state_->arrived = true;
    if (!thread_.joinable()) {
        state_->running = true;
        thread_ = std::thread(&Reaper::run, state_);
    }
    state_->work.notify_one();
}

bool Reaper::drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    const auto done = [this] { return state_->done(); };
    if (limit == std::chrono::milliseconds::max()) return state_->idle.wait(lock, done), true;
    return state_->idle.wait_for(lock, limit, done);
}

size_t Reaper::pending() {
    std::lock_guard lock(state_->mutex);
    return state_->streams.size() + state_->destroying;
}

void Reaper::run(std::shared_ptr<State> s) {
    nameThisThread("qarvel-reaper");
    std::unique_lock lock(s->mutex);
    auto look = kFirstLook;
    for (;;) {
        const auto woken = [&s] { return s->quit || s->arrived; };
        if (s->streams.empty()) s->work.wait(lock, woken);
        else s->work.wait_for(lock, look, woken);
        if (s->quit) break;
        look = s->arrived ? kFirstLook : std::min(look * 2, kLastLook);
        s->arrived = false;
        for (auto &stream : s->streams) {
            if (!stream->decoderEnded()) continue;
            ++s->destroying;
            // Detached: closing a file on a share that stopped answering may never return.
            std::thread([s, gone = std::move(stream)]() mutable {
                gone.reset();
                std::lock_guard lock(s->mutex);
                if (--s->destroying == 0 && s->streams.empty()) s->idle.notify_all();
            }).detach();
        }
        std::erase(s->streams, nullptr);
        if (s->done()) s->idle.notify_all();
    }
    // Whatever is left is stuck in the kernel: its thread still uses it, so it is never freed.
    for (auto &stream : s->streams) (void)stream.release();
    s->streams.clear();
    s->running = false;
    s->ended.notify_all();
}

}  // namespace audio
