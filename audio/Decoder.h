// One source file decoded to interleaved signed 16-bit PCM in the device's rate and channel count, in
// this process: by the decoders' children (DecoderChild.h), and by the fuzzer and tests directly.
#pragma once

#include "PcmSource.h"

#include <memory>
#include <string>

namespace audio {

class Decoder final : public PcmSource {
public:
    // Lengths beyond this (over five years at 768 kHz) are no real file's: they keep byte positions far
    // inside 64 bits and heard positions inside the 48 bits the stream packs them in.
    static constexpr int64_t kMaxLengthFrames = int64_t(1) << 47;
    // The most bytes of packets that the stream analysis at open reads, beyond the container's header.
    static constexpr int64_t kProbeBytes = 192 * 1024;

    // Opens a regular file by its path bytes. Returns null, with the reason in *why, for anything that
    // is not a regular file holding audio of the player's five types within the ranges real audio has
    // (Formats.h), and for a file on a file system that has stopped answering (FileSystems.h). Never
    // blocks on a FIFO or device node, and never opens another file, a URL or a socket, whatever the
    // file says. It may block on a file system that stops answering now: run it where that can wait.
    static std::unique_ptr<Decoder> open(const std::string &path, const DeviceFormat &device,
                                         std::string *why);
    // The same for a regular file already open for reading, whose descriptor it takes over.
    static std::unique_ptr<Decoder> open(int fd, const DeviceFormat &device, std::string *why);
    ~Decoder() override;

    const SourceInfo &source() const override;
    Tags takeTags() override;
    int read(int16_t *out, int maxFrames) override;
    bool failed() const override;
    const std::string &error() const override;
    int64_t lengthNow() const override;
    int64_t position() const override;
    bool seek(int64_t frame) override;
    void interrupt() override;
    int64_t busySince() const override;

private:
    struct Impl;
    explicit Decoder(std::unique_ptr<Impl> impl);
    static std::unique_ptr<Decoder> finishOpen(std::unique_ptr<Impl> impl, std::string *why);
    std::unique_ptr<Impl> d;
};

}  // namespace audio
