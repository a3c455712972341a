/*
 * Carries fixed-size messages between the player and a decoder and copies the decoder's results
 * out of the shared region. readMessage checks a message's ranges by its kind, and readOpened
 * relies on that: an Opened message must pass through the first before its byte counts are used by
 * the second. PCM takes a separate path, with readSlot checking a block's header before it copies
 * the samples. Nothing is kept here between calls.
 */
#include "DecoderProtocol.h"

#include "Decoder.h"
#include "Formats.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace audio::decoding {
namespace {

bool terminated(const char *text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

}  // namespace

Got readMessage(int fd, Message *m) {
    Message in;
    ssize_t n;
    do {
        // A sequenced-packet socket: one message per receive, cut short when it was longer (MSG_TRUNC
        // then tells its real size).
        n = recv(fd, &in, sizeof in, MSG_DONTWAIT | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    // An empty socket is no failure; other errors count as the connection's end. `*m` is written
    // only when Got::Message is returned.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Got::None : Got::Closed;
    if (n == 0) return Got::Closed;
    if (size_t(n) != sizeof in) return Got::Invalid;
    switch (in.kind) {
    case Kind::Open:
        // A ring slot has space for kMaxChannels samples per frame, so a wider device format is
        // refused.
        if (!plausibleAudio(in.rate, in.channels) || in.channels > kMaxChannels) return Got::Invalid;
        break;
    case Kind::Seek:
        if (in.frame < 0 || in.frame > Decoder::kMaxLengthFrames) return Got::Invalid;
        break;
    case Kind::Room:
    case Kind::More:
        break;
    case Kind::Opened:
        // These byte counts later become copy lengths in readOpened, so each must fit its array in
        // the region.
        if (!plausibleAudio(in.rate, in.channels) || in.lengthFrames <= 0 ||
            in.lengthFrames > Decoder::kMaxLengthFrames || in.titleBytes > kTextBytes ||
            in.artistBytes > kTextBytes || in.albumBytes > kTextBytes || in.coverBytes > kCoverBytes ||
            in.track < 0)
            return Got::Invalid;
        break;
    case Kind::Failed:
        if (!terminated(in.text, sizeof in.text)) return Got::Invalid;
        break;
    case Kind::Seeked:
        if (in.frame < 0 || in.frame > Decoder::kMaxLengthFrames) return Got::Invalid;
        break;
    default:
        return Got::Invalid;
    }
    *m = in;
    return Got::Message;
}

bool sendMessage(int fd, const Message &m) {
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
        // process.
        n = send(fd, &m, sizeof m, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof m);
}

bool readSlot(const Region &region, uint64_t index, int channels, Slot *header, int16_t *pcm) {
    // The index counts slots ever filled and wraps here: 35 lands in slot 3 of 16.
    const Slot &slot = region.slots[index % kSlots];
    // The header once, as a whole; the decoder may be writing it again meanwhile, if it is hostile.
    std::memcpy(static_cast<void *>(header), &slot, offsetof(Slot, pcm));
    if (header->frames < 0 || header->frames > kSlotFrames || header->position < 0 ||
        header->position > Decoder::kMaxLengthFrames || header->length < 0 ||
        header->length > Decoder::kMaxLengthFrames || (header->flags & ~(kEnded | kFailed)) ||
        channels < 1 || channels > kMaxChannels)
        return false;
    // The length comes from the checked copy, so a later change in the region cannot enlarge it.
    // `pcm` needs space for kSlotFrames frames.
    std::memcpy(pcm, slot.pcm, size_t(header->frames) * size_t(channels) * sizeof(int16_t));
    return true;
}

bool readOpened(const Message &m, const Region &region, SourceInfo *info, Tags *tags) {
    info->rate = m.rate;
    info->channels = m.channels;
    info->codecId = m.codecId;
    // An odd sample width becomes 0 instead of failing the open.
    info->bitsPerSample = m.bitsPerSample >= 0 && m.bitsPerSample <= 64 ? m.bitsPerSample : 0;
    info->lengthFrames = m.lengthFrames;
    info->lengthExact = m.lengthExact != 0;
    tags->title.assign(region.title, m.titleBytes);
    tags->artist.assign(region.artist, m.artistBytes);
    tags->album.assign(region.album, m.albumBytes);
    tags->track = m.track;
    tags->latin1Read = m.latin1Read != 0;
    // Comparing four bytes includes the NUL, so coverType is terminated when assigned as a string
    // below.
    if (m.coverBytes > 0 && (!std::memcmp(m.coverType, "jpg", 4) || !std::memcmp(m.coverType, "png", 4))) {
        tags->cover.assign(region.cover, m.coverBytes);
        tags->coverType = m.coverType;
    }
    return true;
}

}  // namespace audio::decoding
