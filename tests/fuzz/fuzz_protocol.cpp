// libFuzzer target: the player's side of the protocol with a decoder process, against a decoder that
// says anything at all. The input is what it sends (whole messages), then what it leaves in the shared
// region (the ring's count and its slots' words); the player opens, reads, seeks and reads again. No
// input may crash the player, hang it, or make it read or write outside what it owns.
#include "DecoderProcess.h"
#include "DecoderProtocol.h"
#include "Tags.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace audio;
using namespace audio::decoding;

namespace {

// Takes `n` bytes of the input, zeros past its end.
struct Input {
    const uint8_t *data;
    size_t size, at = 0;
    void take(void *to, size_t n) {
        const size_t have = std::min(n, size - at);
        std::memcpy(to, data + at, have);
        std::memset(static_cast<char *>(to) + have, 0, n - have);
        at += have;
    }
};

Region &region() {
    static Region *shared = [] {
        void *at = mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) abort();
        return new (at) Region();
    }();
    return *shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    // The messages first, so that a short input already reaches the open's answer; then the region.
    uint8_t count = 0;
    in.take(&count, 1);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    for (int i = 0; i < 1 + count % 16; ++i) {
        Message m;
        in.take(&m, sizeof m);
        // Kinds the protocol has, the first the open's answer: the words in them are the fuzzer's.
        m.kind = i == 0 ? Kind::Opened : Kind(1 + uint32_t(m.kind) % 7);
        if (send(pair[1], &m, sizeof m, MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(sizeof m)) break;
    }
    // The decoder says no more once it has said all that; it still takes what the player sends.
    shutdown(pair[1], SHUT_WR);
    Region &r = region();
    uint64_t written = 0;
    in.take(&written, sizeof written);
    r.written.store(written);
    r.taken.store(0);
    r.childWaits.store(0);
    r.playerWaits.store(0);
    for (Slot &slot : r.slots) in.take(&slot, offsetof(Slot, pcm));

    std::string why;
    auto decoder = attachToDecoder(pair[0], r, DeviceFormat{}, std::chrono::milliseconds(50), &why);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } decoderEnd{pair[1]};
    if (!decoder) return 0;
    const Tags tags = cleaned(decoder->takeTags());
    if (tags.title.size() > kTagTextBytes || tags.cover.size() > kCoverBytes) abort();
    std::vector<int16_t> pcm(size_t(kSlotFrames) * 2);
    for (int i = 0; i < 2 * kSlots; ++i) {
        const int n = decoder->read(pcm.data(), kSlotFrames);
        if (n < 0 || n > kSlotFrames) abort();
        if (n < kSlotFrames) break;
    }
    if (decoder->lengthNow() < 0 || decoder->position() < 0) abort();
    decoder->seek(decoder->lengthNow() / 2);
    decoder->read(pcm.data(), kSlotFrames);
    return 0;
}
