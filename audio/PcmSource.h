// A source of PCM for one stream, whoever decodes it: a Decoder in this process, or a decoder in a
// confined child process of its own (DecoderProcess.h). The stream's decoder thread is its one user.
//
// Threads: made on the caller's thread; afterwards one thread at a time uses the object (the stream's
// decoder thread), except interrupt() and busySince(), which any thread may call at any time.
#pragma once

#include "Tags.h"

#include <cstdint>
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
    int64_t lengthFrames = 0;   // source frames at open: exact where the file records a count it agrees
                                // with, else the container's or our own estimate; never 0 when opened
    bool lengthExact = false;   // ... and whether it is exact
};

class PcmSource {
public:
    virtual ~PcmSource() = default;

    virtual const SourceInfo &source() const = 0;
    // The file's tags as read at open, the text not yet cleaned (Tags.h); hands them over once.
    virtual Tags takeTags() = 0;

    // Writes up to maxFrames device frames to out; returns how many. Fewer than maxFrames only when the
    // source has ended: then failed() tells whether an error ended it rather than the end of the file.
    virtual int read(int16_t *out, int maxFrames) = 0;
    virtual bool failed() const = 0;
    virtual const std::string &error() const = 0;

    // The length as it is known now, in source frames, never less than what has been decoded: the
    // exact count once decoding has reached the end of the source (whatever the header said: a cut
    // file is as long as what it holds), else the count at open where that is exact, else an estimate
    // that the bytes read so far keep refining.
    virtual int64_t lengthNow() const = 0;
    // Source frame of the next sample read() would give.
    virtual int64_t position() const = 0;

    // The next read() starts at source frame `frame`, exactly where the demuxer's timestamps allow.
    // False, with the reason in error(), when the source cannot go there.
    virtual bool seek(int64_t frame) = 0;

    // Makes the read, seek or open under way, and every later one, fail soon. Any thread.
    virtual void interrupt() = 0;
    // Since when (steady-clock nanoseconds) the read or seek under way has waited on the file (or on
    // whoever reads it); 0 when none is under way. A read stuck on a dead share shows here. Any thread.
    virtual int64_t busySince() const = 0;
};

}  // namespace audio
