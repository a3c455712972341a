// One source file decoded to interleaved signed 16-bit PCM in the device's rate and channel count.
//
// Threads: open() runs on the caller's thread; afterwards one thread at a time uses the object (the
// stream's decoder thread). Nothing here is shared or locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace audio {

struct DeviceFormat {
    int rate = 44100;
    int channels = 2;
};

struct SourceInfo {
    int rate = 0;               // Hz
    int channels = 0;
    int codecId = 0;            // AVCodecID
    int bitsPerSample = 0;      // of the source's samples where fixed, else 0
    int64_t lengthFrames = 0;   // source frames; exact where the container records the count
};

class Decoder {
public:
    // Opens a regular file by its path bytes. Returns null, with the reason in *why, for anything that
    // is not a regular file or holds no decodable audio. Never blocks on a FIFO or device node.
    static std::unique_ptr<Decoder> open(const std::string &path, const DeviceFormat &device,
                                         std::string *why);
    ~Decoder();

    const SourceInfo &source() const;

    // Writes up to maxFrames device frames to out; returns how many. 0 means the end of the source.
    int read(int16_t *out, int maxFrames);

    // The next read() starts at source frame `frame`, exactly where the demuxer's timestamps allow.
    bool seek(int64_t frame);

private:
    struct Impl;
    explicit Decoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

}  // namespace audio
