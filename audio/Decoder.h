// One source file decoded to interleaved signed 16-bit PCM in the device's rate and channel count.
//
// Threads: open() runs on the caller's thread; afterwards one thread at a time uses the object (the
// stream's decoder thread), except interrupt(), which any thread may call at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
    int64_t lengthFrames = 0;   // source frames: exact where the file records a count it agrees with,
                                // else the container's or our own estimate; never 0 for an opened source
};

class Decoder {
public:
    // Opens a regular file by its path bytes. Returns null, with the reason in *why, for anything that
    // is not a regular file holding audio of the player's five types within the ranges real audio has
    // (Formats.h). Never blocks on a FIFO or device node, and never opens another file, a URL or a
    // socket, whatever the file says.
    static std::unique_ptr<Decoder> open(const std::string &path, const DeviceFormat &device,
                                         std::string *why);
    ~Decoder();

    const SourceInfo &source() const;

    // Writes up to maxFrames device frames to out; returns how many. Fewer than maxFrames only when the
    // source has ended: then failed() tells whether an error ended it rather than the end of the file.
    int read(int16_t *out, int maxFrames);
    bool failed() const;
    const std::string &error() const;

    // The next read() starts at source frame `frame`, exactly where the demuxer's timestamps allow.
    // False, with the reason in error(), when the source cannot go there.
    bool seek(int64_t frame);

    // Makes the read, seek or open under way, and every later one, fail soon. Any thread.
    void interrupt();

private:
    struct Impl;
    explicit Decoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

}  // namespace audio
