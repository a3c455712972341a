// Reading a file for FFmpeg through our own descriptor rather than a URL: the path's bytes are used as
// they are (no protocol prefix such as "http:" is ever interpreted), and anything that is not a regular
// file is refused before a read could block on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct AVIOContext;

namespace audio {

class FileSource {
public:
    // Null with the reason in *why unless `path` names a regular file (a link counts by its target).
    // Once *interrupt is set, every read and seek fails at once, so FFmpeg's longest loops (a seek
    // scanning a file, a damaged file read to its end) stop early. It must outlive the source.
    static std::unique_ptr<FileSource> open(const std::string &path, std::string *why,
                                            const std::atomic<bool> *interrupt);
    ~FileSource();

    AVIOContext *io() const { return io_; }
    int fd() const { return fd_; }
    int64_t size() const;  // the file's size now, -1 when it cannot be told

private:
    FileSource(int fd, const std::atomic<bool> *interrupt) : fd_(fd), interrupt_(interrupt) {}
    static int readPacket(void *self, uint8_t *buf, int size);
    static int64_t seekTo(void *self, int64_t offset, int whence);

    int fd_;
    const std::atomic<bool> *interrupt_;
    AVIOContext *io_ = nullptr;
};

}  // namespace audio
