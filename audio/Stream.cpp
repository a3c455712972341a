#include "Stream.h"

#include "FileSystems.h"
#include "ThreadName.h"

#include <algorithm>

namespace audio {
namespace {

// Flags of finished_.
constexpr uint64_t kDecodingEnded = 1;
constexpr uint64_t kDecodingFailed = 2;

constexpr uint64_t packControl(uint32_t generation, Activity activity) {
    return uint64_t(generation) << 32 | uint64_t(activity);
}
constexpr uint32_t generationOf(uint64_t word) { return uint32_t(word >> 32); }
constexpr Activity activityOf(uint64_t word) { return Activity(word & 0xff); }
constexpr bool hasEnded(Activity a) { return a == Activity::Ended || a == Activity::Failed; }

}  // namespace

Stream::Stream(std::unique_ptr<PcmSource> decoder, std::string path, const DeviceFormat &device)
    : path_(std::move(path)),
      source_(decoder->source()),
      tags_(std::make_shared<const Tags>(cleaned(decoder->takeTags()))),
      device_(device),
      decoder_(std::move(decoder)),
      ring_(std::make_unique<std::array<Block, kBlocks>>()) {
    publishLength(false);
    thread_ = std::thread([this] {
        nameThisThread("qarvel-decode");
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

// The latest span of the generation, or null when none of it has been handed. Under handedMutex_.
const Stream::Span *Stream::latestSpan(uint32_t generation) const {
    for (uint64_t i = spanCount_; i > 0 && spanCount_ - i < kSpans; --i) {
        const Span &span = spans_[(i - 1) % kSpans];
        if (span.generation == generation) return &span;
    }
    return nullptr;
}

int64_t Stream::positionFrames(int64_t heard) const {
    const uint32_t asked = generationOf(control_.load(std::memory_order_acquire));
    std::lock_guard lock(handedMutex_);
    // Where the newest seek's sound is heard, how far into it; until it is, where it starts.
    const Span *start = nullptr;
    for (uint64_t i = spanCount_; i > 0 && spanCount_ - i < kSpans; --i) {
        const Span &span = spans_[(i - 1) % kSpans];
        if (span.generation != asked) continue;
        if (span.at <= heard)
            return span.base + sourceFramesOf(span.offset + std::min(heard - span.at, span.frames));
        start = &span;
    }
    if (!start) return seekTarget_.load(std::memory_order_acquire);
    return start->base + sourceFramesOf(start->offset);
}

Activity Stream::activityAt(int64_t heard) {
    uint64_t control = control_.load(std::memory_order_acquire);
    if (activityOf(control) != Activity::Playing) return activityOf(control);
    const uint32_t asked = generationOf(control);
    Activity now = Activity::Playing;
    {
        std::lock_guard lock(handedMutex_);
        const Span *last = latestSpan(asked);
        const bool allHeard = !last || last->at + last->frames <= heard;
        if (allHeard && drained_ && drainedGeneration_ == asked)
            now = drainedFailed_ ? Activity::Failed : Activity::Ended;
        // Nothing left to hear, and the decoder stuck in a read: the file is not coming back in time.
        else if (allHeard && !hasSound() && readStalled())
            now = Activity::Failed;
    }
    // Fails, as it should, if a seek or a command came in the meantime.
    if (now != Activity::Playing)
        control_.compare_exchange_strong(control, packControl(asked, now), std::memory_order_acq_rel);
    return activity();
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

void Stream::cutAt(int64_t heard) {
    const uint64_t control = control_.load(std::memory_order_acquire);
    if (hasEnded(activityOf(control))) return;
    {
        std::lock_guard lock(handedMutex_);
        const Span *last = latestSpan(generationOf(control));
        if (!last || last->at + last->frames <= heard) return;  // nothing of it was dropped
    }
    seek(positionFrames(heard));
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

// Under handedMutex_: frames of a generation went to the timeline at `at`, continuing the latest span
// where they follow it in both.
void Stream::hand(uint32_t generation, int64_t base, int64_t offset, int64_t at, int frames) {
    if (spanCount_ > 0) {
        Span &last = spans_[(spanCount_ - 1) % kSpans];
        if (last.generation == generation && last.at + last.frames == at && last.offset + last.frames == offset) {
            last.frames += frames;
            return;
        }
    }
    spans_[spanCount_++ % kSpans] = Span{generation, base, offset, at, frames};
}

MixResult Stream::mixInto(int32_t *mix, int frames, int64_t at) {
    uint64_t control = control_.load(std::memory_order_acquire);
    uint32_t asked = generationOf(control);
    bool playing = activityOf(control) == Activity::Playing;
    const int channels = device_.channels;
    auto popBlock = [&](uint64_t head) {
        readOffset_ = 0;
        head_.store(head + 1, std::memory_order_release);
        if (tail_.load(std::memory_order_acquire) - (head + 1) == kBlocks / 2) wake();
    };

    std::lock_guard lock(handedMutex_);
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
        int take = std::min(frames - done, b.frames - readOffset_);
        const int16_t *from = b.pcm.data() + size_t(readOffset_) * channels;
        int32_t *to = mix + size_t(done) * channels;
        for (int i = 0; i < take * channels; ++i) to[i] += from[i];
        hand(b.generation, b.base, b.offset + readOffset_, at + done, take);
        readOffset_ += take;
        done += take;
        if (readOffset_ == b.frames) popBlock(head);
    }
    // The end flag is read before the ring: every block published before it is then in sight, and an
    // empty ring means all of them have been handed.
    const uint64_t finished = finished_.load(std::memory_order_acquire);
    drained_ = (finished & kDecodingEnded) && generationOf(finished) == asked &&
               head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_acquire);
    drainedFailed_ = finished & kDecodingFailed;
    drainedGeneration_ = asked;
    return {done, playing && !drained_ && done < frames};
}

}  // namespace audio
