#include "Reaper.h"

namespace audio {

Reaper::~Reaper() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Reaper::add(std::unique_ptr<Stream> stream) {
    stream->abandon();
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(stream));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    work_.notify_one();
}

void Reaper::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Reaper::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;  // quitting with nothing left
        std::unique_ptr<Stream> stream = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        stream.reset();
        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

}  // namespace audio
