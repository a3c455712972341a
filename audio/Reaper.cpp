#include "Reaper.h"

#include <algorithm>

namespace audio {

Reaper::~Reaper() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
    // Whatever is left is stuck in the kernel: its thread still uses it, so it is never freed.
    for (auto &stream : streams_) (void)stream.release();
}

void Reaper::add(std::unique_ptr<Stream> stream) {
    stream->abandon();
    std::lock_guard lock(mutex_);
    streams_.push_back(std::move(stream));
    arrived_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    work_.notify_one();
}

bool Reaper::drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto done = [this] { return streams_.empty() && !destroying_; };
    if (limit == std::chrono::milliseconds::max()) return idle_.wait(lock, done), true;
    return idle_.wait_for(lock, limit, done);
}

size_t Reaper::pending() {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

void Reaper::run() {
    std::unique_lock lock(mutex_);
    auto look = kFirstLook;
    for (;;) {
        if (streams_.empty()) work_.wait(lock, [this] { return quit_ || arrived_; });
        else work_.wait_for(lock, look, [this] { return quit_ || arrived_; });
        if (quit_) return;
        look = arrived_ ? kFirstLook : std::min(look * 2, kLastLook);
        arrived_ = false;
        // Those whose decoder has ended leave the list; they are destroyed outside the lock.
        std::vector<std::unique_ptr<Stream>> ended;
        for (auto &stream : streams_)
            if (stream->decoderEnded()) ended.push_back(std::move(stream));
        std::erase(streams_, nullptr);
        destroying_ = true;
        lock.unlock();
        ended.clear();
        lock.lock();
        destroying_ = false;
        if (streams_.empty()) idle_.notify_all();
    }
}

}  // namespace audio
