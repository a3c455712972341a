// libFuzzer target: the bytes of one file in the music folder, opened as the player opens it, decoded
// to its end, sought, started and freed. Built with clang under AddressSanitizer and
// UndefinedBehaviorSanitizer by scripts/fuzz.sh.
#include "Decoder.h"
#include "Engine.h"
#include "bass.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// At most this many device frames are decoded per input (95 s of sound): a few bytes of a lossless
// codec can stand for minutes of silence, and the fuzzer wants many inputs a second.
constexpr int64_t kMaxFrames = int64_t(1) << 22;
constexpr int kChunk = 4096;

bool initEngine() {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The decoding itself is what is fuzzed, where the fuzzer sees it: in this process.
    audio::Engine::decodeInProcess(true);
    return BASS_Init(-1, 44100, 0, nullptr, nullptr);
}

void decodeWhole(const std::string &path) {
    std::string why;
    auto decoder = audio::Decoder::open(path, audio::DeviceFormat{}, &why);
    if (!decoder) return;
    const audio::Tags tags = audio::cleaned(decoder->takeTags());
    if (tags.title.size() > audio::kTagTextBytes || tags.cover.size() > audio::kCoverBytes) abort();
    static std::vector<int16_t> pcm(size_t(kChunk) * 2);
    for (int64_t total = 0; total < kMaxFrames;) {
        const int n = decoder->read(pcm.data(), kChunk);
        total += n;
        if (n < kChunk) break;
    }
    const int64_t length = decoder->source().lengthFrames;
    for (int64_t at : {length / 2, int64_t(0), length - 1, length + 1})
        if (decoder->seek(at)) decoder->read(pcm.data(), kChunk);
}

void throughTheContract(const std::string &path) {
    const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, 0);
    if (!h) return;
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(h, &info);
    const QWORD length = BASS_ChannelGetLength(h, ENGINE_POS_BYTES);
    BASS_ChannelBytes2Seconds(h, length);
    BASS_ChannelPlay(h, FALSE);
    BASS_ChannelSetPosition(h, BASS_ChannelSeconds2Bytes(h, BASS_ChannelBytes2Seconds(h, length) / 2), ENGINE_POS_BYTES);
    BASS_ChannelGetPosition(h, ENGINE_POS_BYTES);
    BASS_ChannelPause(h);
    BASS_ChannelPlay(h, TRUE);
    BASS_StreamFree(h);
    audio::Engine::instance().drainFreed();
}

}  // namespace

// The input as a file of its own, reached by its path as the player reaches its files. A regular file on
// a memory file system: a memfd's /proc/self/fd path is a link whose target no path reaches, which the
// engine, following links to the file they lead to, rightly refuses.
static const std::string &inputPath() {
    static const std::string path = [] {
        std::string p = "/dev/shm/qarvel-fuzz-" + std::to_string(getpid());
        std::atexit([] { unlink(inputPath().c_str()); });
        return p;
    }();
    return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = initEngine();
    (void)ready;
    const int fd = open(inputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    close(fd);
    decodeWhole(inputPath());
    throughTheContract(inputPath());
    return 0;
}
