// One source file decoded to interleaved signed 16-bit PCM in the device's rate and channel count.
//
// Threads: open() runs on the caller's thread; afterwards one thread at a time uses the object (the
// stream's decoder thread), except interrupt() and busySince(), which any thread may call at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Tags.h"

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
    int64_t lengthFrames = 0;   // source frames at open: exact where the file records a count it agrees
                                // with, else the container's or our own estimate; never 0 when opened
    bool lengthExact = false;   // ... and whether it is exact
};

class Decoder {
public:
    // Opens a regular file by its path bytes. Returns null, with the reason in *why, for anything that
    // is not a regular file holding audio of the player's five types within the ranges real audio has
    // (Formats.h), and for a file on a file system that has stopped answering (FileSystems.h). Never
    // blocks on a FIFO or device node, and never opens another file, a URL or a socket, whatever the
    // file says. It may block on a file system that stops answering now: run it where that can wait.
    static std::unique_ptr<Decoder> open(const std::string &path, const DeviceFormat &device,
                                         std::string *why);
    ~Decoder();

    const SourceInfo &source() const;
    // The file's tags as read at open, the text not yet cleaned (Tags.h); hands them over once.
    Tags takeTags();

    // Writes up to maxFrames device frames to out; returns how many. Fewer than maxFrames only when the
    // source has ended: then failed() tells whether an error ended it rather than the end of the file.
    int read(int16_t *out, int maxFrames);
    bool failed() const;
    const std::string &error() const;

    // The length as it is known now, in source frames, never less than what has been decoded: the
    // exact count once decoding has reached the end of the source (whatever the header said: a cut
    // file is as long as what it holds), else the count at open where that is exact, else an estimate
    // that the bytes read so far keep refining.
    int64_t lengthNow() const;
    // Source frame of the next sample read() would give.
    int64_t position() const;

    // The next read() starts at source frame `frame`, exactly where the demuxer's timestamps allow.
    // False, with the reason in error(), when the source cannot go there.
    bool seek(int64_t frame);

    // Makes the read, seek or open under way, and every later one, fail soon. Any thread.
    void interrupt();
    // Since when (steady-clock nanoseconds) the file read or seek under way has waited; 0 when none is
    // under way. A read stuck on a dead share shows here. Any thread.
    int64_t busySince() const;

private:
    struct Impl;
    explicit Decoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

}  // namespace audio
