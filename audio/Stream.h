// One playing (or playable) source: a decoder thread that fills a bounded ring of PCM blocks, and the
// audio callback that empties it.
//
// Threads and ownership:
//   - The control thread (whoever calls the engine) creates, commands and destroys the stream.
//   - The decoder thread, started by the constructor and joined by the destructor, is the ring's only
//     producer. It never touches the callback's fields.
//   - The device's mixing (mixInto, "the callback" below) is the ring's only consumer. It runs under
//     the output's mix lock; the control thread takes that lock (through the engine) only to add or
//     remove streams, never for long.
// Commands and the ring cross threads through atomics, and the decoder sleeps on an atomic counter
// that the callback and the control thread bump (C++20 wait/notify). Where the stream's sound went on
// the output's timeline (Device.h) is kept under a small lock of its own, held for one mix at most.
//
// Heard, not handed: a device may hold seconds of sound it has not played yet. The position is read
// at the timeline frame being heard, and a stream counts as ended only once its last frame is heard.
//
// Generations: every seek starts a new generation; blocks carry the generation they were decoded for,
// and the callback drops blocks of an older one, so audio decoded before a seek is never heard. The
// generation and the activity share one atomic word, so the callback's "ended" can only replace the
// very state it saw: a seek or a play that lands meanwhile wins. The decoder marks the end of a
// generation's decoding outside the ring, so that end is seen even when the ring has no room for it.
#pragma once

#include "PcmSource.h"
#include "Device.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace audio {

// Ended: everything decoded has been heard. Failed: the same, but decoding stopped on an error (a read
// error, an undecodable stretch, a failed seek) rather than at the end of the file.
enum class Activity : uint8_t { Stopped, Playing, Paused, Ended, Failed };

class Stream {
public:
    // Device frames per block, and blocks in the ring. 4096 frames is 93 ms at 44.1 kHz; 24 of them
    // hold 2.2 s, so the decoder wakes about once a second and memory stays near 400 KB per stream.
    static constexpr int kBlockFrames = 4096;
    static constexpr int kBlocks = 24;
    // A length the file does not record is reported at least this far beyond what has been decoded
    // while decoding goes on: more than the one second that the player's whole-second comparison of
    // position and length could otherwise take off the end.
    static constexpr int kLengthAheadSeconds = 2;
    // A read that has brought nothing for this long, with everything decoded before it heard, ends
    // the stream as failed: a share that stopped answering mid-song.
    static constexpr std::chrono::seconds kReadStall{4};

    Stream(std::unique_ptr<PcmSource> decoder, std::string path, const DeviceFormat &device);
    // Joins the decoder thread: waits for a read in progress, which may never return on a dead share.
    // The engine destroys a stream only once decoderEnded().
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // --- control thread ---
    const SourceInfo &source() const { return source_; }
    const std::string &path() const { return path_; }
    const std::shared_ptr<const Tags> &tags() const { return tags_; }  // cleaned
    int frameBytes() const { return source_.channels * 2; }
    Activity activity() const;       // as commanded: playing until found ended by activityAt
    // The activity with timeline frame `heard` being heard: a playing stream whose last frame is
    // heard is ended from then on (failed if its decoding failed, or its read has stalled).
    Activity activityAt(int64_t heard);
    void play(bool restart);         // from the start when asked, or when the stream had ended
    bool pause();                    // false unless it was playing
    void stop();                     // an ended stream stays ended, so that play starts it again
    int64_t positionFrames(int64_t heard) const;  // source frames heard at timeline frame `heard`
    int64_t lengthFrames() const;    // the length as known now (Decoder::lengthNow), never short of
                                     // what is still to come while decoding goes on
    bool seek(int64_t frame);        // false beyond the end
    // What the device was handed from timeline frame `heard` on will not be played (a cut, or a lost
    // device): the stream goes on from what was heard there.
    void cutAt(int64_t heard);
    bool hasSound() const;           // decoded sound waits to be mixed
    // Tells the decoder thread to stop and interrupts its read; does not wait. Any thread.
    void abandon();
    // The decoder thread has returned: destroying the stream then waits for nothing. Any thread.
    bool decoderEnded() const { return decoderEnded_.load(std::memory_order_acquire); }

    // --- audio callback ---
    // Adds this stream's next `frames` device frames to `mix` (interleaved, device channels), if
    // playing, the first at timeline frame `at`: how many it added, from the start, and whether more
    // is to come than it had.
    MixResult mixInto(int32_t *mix, int frames, int64_t at);

private:
    struct Block {
        uint32_t generation = 0;
        int64_t base = 0;        // source frame at which the generation starts
        int64_t offset = 0;      // device frames of the generation before this block
        int frames = 0;          // device frames held
        std::array<int16_t, kBlockFrames * 2> pcm;  // sized for the stereo device
    };

    template <class Change> uint64_t update(Change change);
    void decodeLoop();
    void fillBlock(uint32_t generation, int64_t base, int64_t &offset, bool &finished);
    void finish(uint32_t generation, bool failed);
    void publishLength(bool ended);
    bool readStalled() const;
    void wake();
    int64_t sourceFramesOf(int64_t deviceFrames) const;

    // A stretch of one generation's sound handed in one piece: device frames `frames` from the
    // generation's device frame `offset` went to timeline frames from `at`.
    struct Span {
        uint32_t generation = 0;
        int64_t base = 0;  // source frame at which the generation starts
        int64_t offset = 0;
        int64_t at = 0;
        int64_t frames = 0;
    };
    static constexpr int kSpans = 4;  // the latest ones: a device holds a few at most
    void hand(uint32_t generation, int64_t base, int64_t offset, int64_t at, int frames);
    const Span *latestSpan(uint32_t generation) const;

    // --- set once at creation ---
    const std::string path_;
    const SourceInfo source_;
    const std::shared_ptr<const Tags> tags_;
    const DeviceFormat device_;
    std::unique_ptr<PcmSource> decoder_;  // decoder thread only, after construction

    // --- shared, atomics ---
    std::atomic<uint64_t> control_{0};      // (generation << 32) | Activity; the generation is the
                                            // one the control thread asked for
    std::atomic<int64_t> seekTarget_{0};    // its start, written before the generation is bumped
    std::atomic<uint64_t> finished_{0};     // (generation << 32) | end flags, by the decoder once every
                                            // block of that generation is published
    std::atomic<int64_t> length_{0};        // source frames, by the decoder
    std::atomic<uint32_t> wakeups_{0};      // bumped to wake the decoder
    std::atomic<bool> quit_{false};
    std::atomic<bool> decoderEnded_{false};
    std::atomic<uint64_t> head_{0};         // blocks consumed, written by the callback
    std::atomic<uint64_t> tail_{0};         // blocks published, written by the decoder
    std::unique_ptr<std::array<Block, kBlocks>> ring_;

    // --- audio callback only ---
    int readOffset_ = 0;          // device frames already taken from the block at head_

    // --- written by the callback, read by the control thread, under handedMutex_ ---
    mutable std::mutex handedMutex_;
    std::array<Span, kSpans> spans_{};  // ring, the latest at spanCount_ - 1
    uint64_t spanCount_ = 0;
    bool drained_ = false;        // every block of drainedGeneration_ has been handed
    bool drainedFailed_ = false;  // ... and its decoding ended on an error
    uint32_t drainedGeneration_ = 0;

    std::thread thread_;
};

}  // namespace audio
