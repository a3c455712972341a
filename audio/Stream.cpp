#include "Stream.h"

#include "FileSystems.h"

#include <algorithm>

namespace audio {
namespace {

constexpr uint64_t kFrameMask = (uint64_t(1) << 48) - 1;
// Flags of finished_.
constexpr uint64_t kDecodingEnded = 1;
constexpr uint64_t kDecodingFailed = 2;

uint64_t packHeard(uint32_t generation, int64_t frames) {
    return uint64_t(generation & 0xffff) << 48 | (uint64_t(frames) & kFrameMask);
}

constexpr uint64_t packControl(uint32_t generation, Activity activity) {
    return uint64_t(generation) << 32 | uint64_t(activity);
}
constexpr uint32_t generationOf(uint64_t word) { return uint32_t(word >> 32); }
constexpr Activity activityOf(uint64_t word) { return Activity(word & 0xff); }
constexpr bool hasEnded(Activity a) { return a == Activity::Ended || a == Activity::Failed; }

}  // namespace

Stream::Stream(std::unique_ptr<Decoder> decoder, std::string path, const DeviceFormat &device)
    : path_(std::move(path)),
      source_(decoder->source()),
      device_(device),
      decoder_(std::move(decoder)),
      ring_(std::make_unique<std::array<Block, kBlocks>>()) {
    publishLength(false);
    thread_ = std::thread([this] {
        decodeLoop();
        decoderEnded_.store(true, std::memory_order_release);
    });
}

Stream::~Stream() {
    abandon();
    thread_.join();
}

void Stream::abandon() {
    quit_.store(true, std::memory_order_release);
    decoder_->interrupt();
    wake();
}

void Stream::wake() {
    wakeups_.fetch_add(1, std::memory_order_release);
    wakeups_.notify_one();
}

// --- control thread ---

Activity Stream::activity() const { return activityOf(control_.load(std::memory_order_acquire)); }

// Replaces the control word by change(old word). Only the callback competes, and only to end the
// stream, so this retries at most about once.
template <class Change> uint64_t Stream::update(Change change) {
    uint64_t old = control_.load(std::memory_order_acquire);
    while (!control_.compare_exchange_weak(old, change(old), std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    return old;
}

void Stream::play(bool restart) {
    const uint64_t old = update([&](uint64_t word) {
        uint32_t generation = generationOf(word);
        if (restart || hasEnded(activityOf(word))) {
            seekTarget_.store(0, std::memory_order_release);
            ++generation;
        }
        return packControl(generation, Activity::Playing);
    });
    if (restart || hasEnded(activityOf(old))) wake();
}

bool Stream::pause() {
    const uint64_t old = update([](uint64_t word) {
        return activityOf(word) == Activity::Playing ? packControl(generationOf(word), Activity::Paused) : word;
    });
    return activityOf(old) == Activity::Playing;
}

void Stream::stop() {
    update([](uint64_t word) {
        return hasEnded(activityOf(word)) ? word : packControl(generationOf(word), Activity::Stopped);
    });
}

int64_t Stream::positionFrames() const {
    uint64_t heard = heard_.load(std::memory_order_acquire);
    uint32_t asked = generationOf(control_.load(std::memory_order_acquire));
    // Until the callback has handed out audio of the newest seek, the position is where it will start.
    if ((heard >> 48) != (asked & 0xffff)) return seekTarget_.load(std::memory_order_acquire);
    return int64_t(heard & kFrameMask);
}

int64_t Stream::lengthFrames() const { return length_.load(std::memory_order_acquire); }

bool Stream::seek(int64_t frame) {
    if (frame < 0 || frame > lengthFrames()) return false;
    seekTarget_.store(frame, std::memory_order_release);
    // A length the file does not record stays ahead of the new place until the decoder says more:
    // a seek to the slider's end must not reach it before that sound is heard.
    if (!source_.lengthExact) {
        const int64_t ahead = frame + int64_t(source_.rate) * kLengthAheadSeconds;
        int64_t known = length_.load(std::memory_order_acquire);
        while (known < ahead && !length_.compare_exchange_weak(known, ahead, std::memory_order_acq_rel)) {
        }
    }
    // A stream that had ended is back in the middle of its audio; play resumes from there.
    update([](uint64_t word) {
        Activity activity = activityOf(word);
        return packControl(generationOf(word) + 1, hasEnded(activity) ? Activity::Stopped : activity);
    });
    wake();
    return true;
}

void Stream::rewindToHeard() {
    if (!hasEnded(activity())) seek(positionFrames());
}

bool Stream::hasSound() const {
    return tail_.load(std::memory_order_acquire) != head_.load(std::memory_order_acquire);
}

// --- decoder thread ---

void Stream::decodeLoop() {
    uint32_t generation = 0;
    int64_t base = 0, offset = 0;
    bool finished = false;
    for (;;) {
        uint32_t seen = wakeups_.load(std::memory_order_acquire);
        if (quit_.load(std::memory_order_acquire)) return;
        uint32_t asked = generationOf(control_.load(std::memory_order_acquire));
        if (asked != generation) {
            generation = asked;
            base = seekTarget_.load(std::memory_order_acquire);
            offset = 0;
            finished = !decoder_->seek(base);
            if (finished) finish(generation, true);  // nothing to play: the generation ends with no block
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
    offset += b.frames;
    tail_.store(tail + 1, std::memory_order_release);
    finished = b.frames < kBlockFrames;  // read() comes up short only at the end of the source
    publishLength(finished);
    if (finished) finish(generation, decoder_->failed());
}

// Decoder thread, and the constructor before that thread starts; it reads no file. Published before
// the block's end is, so whoever sees the end sees the final length.
void Stream::publishLength(bool ended) {
    int64_t length = decoder_->lengthNow();
    // A recorded count that decoding has gone past was wrong: what comes now is not counted either.
    const bool counted = source_.lengthExact && decoder_->position() < source_.lengthFrames;
    if (!ended && !counted)
        length = std::max(length, decoder_->position() + int64_t(source_.rate) * kLengthAheadSeconds);
    length_.store(length, std::memory_order_release);
}

// Published after the generation's last block, so whoever sees it sees every block before it.
void Stream::finish(uint32_t generation, bool failed) {
    finished_.store(uint64_t(generation) << 32 | kDecodingEnded | (failed ? kDecodingFailed : 0),
                    std::memory_order_release);
}

// --- audio callback ---

// The decoder waits in a read that has not answered for kReadStall.
bool Stream::readStalled() const {
    const int64_t since = decoder_->busySince();
    if (since == 0) return false;
    return steadyNs() - since > std::chrono::nanoseconds(kReadStall).count();
}

int64_t Stream::sourceFramesOf(int64_t deviceFrames) const {
    return deviceFrames * source_.rate / device_.rate;
}

// Everything handed to the device before this callback has now left its queue: that is what was heard.
void Stream::publishHeard() {
    heard_.store(packHeard(handedGeneration_, handedBase_ + sourceFramesOf(handedOffset_)),
                 std::memory_order_release);
}

bool Stream::mixInto(int32_t *mix, int frames) {
    publishHeard();
    uint64_t control = control_.load(std::memory_order_acquire);
    uint32_t asked = generationOf(control);
    bool playing = activityOf(control) == Activity::Playing;
    const int channels = device_.channels;
    auto popBlock = [&](uint64_t head) {
        readOffset_ = 0;
        head_.store(head + 1, std::memory_order_release);
        if (tail_.load(std::memory_order_acquire) - (head + 1) == kBlocks / 2) wake();
    };

    if (playing && drained_ && drainedGeneration_ == asked) {
        // All of it has been heard. Fails, as it should, if a seek or a command came in the meantime.
        control_.compare_exchange_strong(control, packControl(asked, drainedFailed_ ? Activity::Failed : Activity::Ended),
                                         std::memory_order_acq_rel);
        return false;
    }
    int done = 0;
    for (;;) {
        uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) break;
        const Block &b = (*ring_)[head % kBlocks];
        if (b.generation != asked) {
            // Either decoded before the latest seek, never to be heard, or decoded for a seek made
            // since this callback began, which is now the one to play.
            control = control_.load(std::memory_order_acquire);
            if (b.generation != generationOf(control)) {
                popBlock(head);
                continue;
            }
            asked = b.generation;
            playing = activityOf(control) == Activity::Playing;
        }
        if (!playing || done == frames) break;
        if (b.generation != handedGeneration_) {
            handedGeneration_ = b.generation;
            handedBase_ = b.base;
        }
        int take = std::min(frames - done, b.frames - readOffset_);
        const int16_t *from = b.pcm.data() + size_t(readOffset_) * channels;
        int32_t *to = mix + size_t(done) * channels;
        for (int i = 0; i < take * channels; ++i) to[i] += from[i];
        readOffset_ += take;
        done += take;
        handedOffset_ = b.offset + readOffset_;
        if (readOffset_ == b.frames) popBlock(head);
    }
    // The end flag is read before the ring: every block published before it is then in sight, and an
    // empty ring means all of them have been handed.
    const uint64_t finished = finished_.load(std::memory_order_acquire);
    drained_ = (finished & kDecodingEnded) && generationOf(finished) == asked &&
               head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_acquire);
    drainedFailed_ = finished & kDecodingFailed;
    drainedGeneration_ = asked;
    // Nothing left to play, and the decoder stuck in a read: the file is not coming back in time.
    if (playing && !drained_ && done < frames && head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_acquire) &&
        readStalled())
        control_.compare_exchange_strong(control, packControl(asked, Activity::Failed), std::memory_order_acq_rel);
    return done > 0;
}

}  // namespace audio
