// What the player and a decoder in a process of its own share: a region of memory holding a ring of
// PCM blocks and the file's tags, which the decoder writes and the player reads, and fixed-size
// messages over a socket pair for the rest (open, seek, the answers, and wake-ups).
//
// The decoder is not trusted: it has read a file from anywhere, and whatever it writes may have been
// chosen by that file. So the player reads each of its words once, into a copy of its own, and checks
// it before use (readMessage, readSlot, readTags); nothing it says sizes memory, moves a pointer, or
// names a file or a process. At worst it plays noise, says nothing, or fails its stream.
//
// Waking: each side sleeps only in poll() on its socket, after saying so in the region (childWaits,
// playerWaits) and looking once more, with sequentially consistent atomics, so that neither misses the
// other's word. The player asks for more once half the ring is free; the decoder says there is more
// only when the player waits: while music plays, each wakes about once per half ring.
#pragma once

#include "PcmSource.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace audio::decoding {

// The argument that makes the program a decoders' parent (DecoderChild.h) instead of the player.
inline constexpr char kChildArgument[] = "--qarvel-decoder";
// The descriptors a decoder has, and nothing else: its socket, the file, the region.
inline constexpr int kSocketFd = 3, kFileFd = 4, kRegionFd = 5;

inline constexpr int kSlots = 16;
inline constexpr int kSlotFrames = 4096;  // device frames; 16 of them hold 1.5 s at 44.1 kHz
inline constexpr int kMaxChannels = 2;    // the device's
inline constexpr size_t kTextBytes = 4 * kTagTextBytes;  // raw text kept of one tag (Tags.cpp)

struct Slot {
    uint32_t epoch;     // of the seek it was decoded for
    int32_t frames;     // 0..kSlotFrames
    int64_t position;   // source frame after its last
    int64_t length;     // source frames known once it was decoded
    uint32_t flags;     // kEnded, kFailed: the last block of its epoch
    uint32_t unused;
    int16_t pcm[kSlotFrames * kMaxChannels];
};
inline constexpr uint32_t kEnded = 1, kFailed = 2;

struct Region {
    std::atomic<uint64_t> written;      // slots the decoder has filled, ever
    std::atomic<uint64_t> taken;        // slots the player has read, ever
    std::atomic<uint32_t> childWaits;   // the decoder sleeps until the player says there is room
    std::atomic<uint32_t> playerWaits;  // the player sleeps until the decoder says there is more
    Slot slots[kSlots];
    char title[kTextBytes], artist[kTextBytes], album[kTextBytes];
    char cover[kCoverBytes];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the region's words are shared with another process");

enum class Kind : uint32_t {
    // player -> decoder
    Open = 1,   // device: the format to decode to
    Seek,       // epoch, frame
    Room,       // there is room in the ring again
    // decoder -> player
    Opened,     // info, tags
    Failed,     // text: why the open failed
    Seeked,     // epoch, ok, frame: where it landed (the position)
    More,       // there is more in the ring
};

struct Message {
    Kind kind;
    uint32_t epoch;
    int64_t frame;
    int32_t ok;
    int32_t rate, channels;                // Open: the device's; Opened: the source's
    int32_t codecId, bitsPerSample;
    int32_t lengthExact;
    int64_t lengthFrames;
    int32_t track, latin1Read;             // the tags': their texts and cover lie in the region
    uint32_t titleBytes, artistBytes, albumBytes, coverBytes;
    char coverType[4];                     // "jpg" or "png"
    char text[160];                        // NUL-terminated
};
static_assert(sizeof(Message) <= 256);

// One message off the socket, checked: false when there is none whole, its kind is unknown, or a word
// in it is out of range for its kind. Never blocks: call it once poll() says there is one.
enum class Got { Message, None, Closed, Invalid };
Got readMessage(int fd, Message *m);
// Sends one message; false when the other side is gone.
bool sendMessage(int fd, const Message &m);

// The slot at `index`, copied out of the region and checked against the device's channels; false
// when the decoder wrote something no decoder writes. The PCM is copied to `pcm` (device frames).
bool readSlot(const Region &region, uint64_t index, int channels, Slot *header, int16_t *pcm);
// The source's information and tags from an Opened message and the region, checked.
bool readOpened(const Message &m, const Region &region, SourceInfo *info, Tags *tags);

}  // namespace audio::decoding
