#include "Stream.h"

#include <algorithm>

namespace audio {
namespace {

constexpr uint64_t kFrameMask = (uint64_t(1) << 48) - 1;

uint64_t packHeard(uint32_t generation, int64_t frames) {
    return uint64_t(generation & 0xffff) << 48 | (uint64_t(frames) & kFrameMask);
}

}  // namespace

Stream::Stream(std::unique_ptr<Decoder> decoder, std::string path, const DeviceFormat &device)
    : path_(std::move(path)),
      source_(decoder->source()),
      device_(device),
      decoder_(std::move(decoder)),
      ring_(std::make_unique<std::array<Block, kBlocks>>()) {
    thread_ = std::thread([this] { decodeLoop(); });
}

Stream::~Stream() {
    quit_.store(true, std::memory_order_release);
    wake();
    thread_.join();
}

void Stream::wake() {
    wakeups_.fetch_add(1, std::memory_order_release);
    wakeups_.notify_one();
}

// --- control thread ---

void Stream::play(bool restart) {
    if (restart || activity() == Activity::Ended) seek(0);
    activity_.store(Activity::Playing, std::memory_order_release);
}

void Stream::pause() { activity_.store(Activity::Paused, std::memory_order_release); }

void Stream::stop() { activity_.store(Activity::Stopped, std::memory_order_release); }

int64_t Stream::positionFrames() const {
    uint64_t heard = heard_.load(std::memory_order_acquire);
    uint32_t asked = generation_.load(std::memory_order_acquire);
    // Until the callback has handed out audio of the newest seek, the position is where it will start.
    if ((heard >> 48) != (asked & 0xffff)) return seekTarget_.load(std::memory_order_acquire);
    return int64_t(heard & kFrameMask);
}

bool Stream::seek(int64_t frame) {
    if (frame < 0 || (source_.lengthFrames > 0 && frame > source_.lengthFrames)) return false;
    seekTarget_.store(frame, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    // A stream that had ended is back in the middle of its audio; play resumes from there.
    Activity ended = Activity::Ended;
    activity_.compare_exchange_strong(ended, Activity::Stopped);
    wake();
    return true;
}

// --- decoder thread ---

void Stream::decodeLoop() {
    uint32_t generation = 0;
    int64_t base = 0, offset = 0;
    bool finished = false;
    for (;;) {
        uint32_t seen = wakeups_.load(std::memory_order_acquire);
        if (quit_.load(std::memory_order_acquire)) return;
        uint32_t asked = generation_.load(std::memory_order_acquire);
        if (asked != generation) {
            generation = asked;
            base = seekTarget_.load(std::memory_order_acquire);
            offset = 0;
            // A failed seek leaves nothing to play: the generation's only block is an empty last one.
            finished = !decoder_->seek(base);
            if (finished && tail_ - head_.load(std::memory_order_acquire) < kBlocks) {
                Block &b = (*ring_)[tail_ % kBlocks];
                b.generation = generation, b.base = base, b.offset = 0, b.frames = 0, b.last = true;
                tail_.store(tail_ + 1, std::memory_order_release);
            }
            continue;
        }
        if (!finished && tail_ - head_.load(std::memory_order_acquire) < kBlocks) {
            fillBlock(generation, base, offset, finished);
            continue;
        }
        wakeups_.wait(seen, std::memory_order_acquire);
    }
}

void Stream::fillBlock(uint32_t generation, int64_t base, int64_t &offset, bool &finished) {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    Block &b = (*ring_)[tail % kBlocks];
    b.generation = generation;
    b.base = base;
    b.offset = offset;
    b.frames = decoder_->read(b.pcm.data(), kBlockFrames);
    b.last = b.frames < kBlockFrames;  // read() comes up short only at the end of the source
    offset += b.frames;
    finished = b.last;
    tail_.store(tail + 1, std::memory_order_release);
}

// --- audio callback ---

int64_t Stream::sourceFramesOf(int64_t deviceFrames) const {
    return deviceFrames * source_.rate / device_.rate;
}

// Everything handed to the device before this callback has now left its queue: that is what was heard.
void Stream::publishHeard() {
    heard_.store(packHeard(handedGeneration_, handedBase_ + sourceFramesOf(handedOffset_)),
                 std::memory_order_release);
}

void Stream::waitForSound(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool Stream::mixInto(int32_t *mix, int frames) {
    publishHeard();
    const uint32_t asked = generation_.load(std::memory_order_acquire);
    const int channels = device_.channels;
    auto popBlock = [&](uint64_t head) {
        readOffset_ = 0;
        head_.store(head + 1, std::memory_order_release);
        if (tail_.load(std::memory_order_acquire) - (head + 1) == kBlocks / 2) wake();
    };

    bool playing = activity() == Activity::Playing;
    if (playing && drained_ && handedGeneration_ == asked) {
        Activity expected = Activity::Playing;
        activity_.compare_exchange_strong(expected, Activity::Ended);
        return false;
    }
    int done = 0;
    for (;;) {
        uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) break;
        const Block &b = (*ring_)[head % kBlocks];
        if (b.generation != asked) {  // decoded before the latest seek: never to be heard
            popBlock(head);
            continue;
        }
        if (!playing || done == frames) break;
        if (b.generation != handedGeneration_) {
            handedGeneration_ = b.generation;
            handedBase_ = b.base;
            drained_ = false;
        }
        int take = std::min(frames - done, b.frames - readOffset_);
        const int16_t *from = b.pcm.data() + size_t(readOffset_) * channels;
        int32_t *to = mix + size_t(done) * channels;
        for (int i = 0; i < take * channels; ++i) to[i] += from[i];
        readOffset_ += take;
        done += take;
        handedOffset_ = b.offset + readOffset_;
        if (readOffset_ == b.frames) {
            drained_ = b.last;
            popBlock(head);
        }
    }
    return done > 0;
}

}  // namespace audio
