// Reading a file for FFmpeg through our own descriptor rather than a URL: the path's bytes are used as
// they are (no protocol prefix such as "http:" is ever interpreted), and anything that is not a regular
// file is refused before a read could block on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct AVIOContext;

namespace audio {

class FileSource {
public:
    // Null with the reason in *why unless `path` names a regular file (a link counts by its target).
    static std::unique_ptr<FileSource> open(const std::string &path, std::string *why);
    ~FileSource();

    AVIOContext *io() const { return io_; }
    int fd() const { return fd_; }

private:
    FileSource(int fd, AVIOContext *io) : fd_(fd), io_(io) {}
    int fd_;
    AVIOContext *io_;
};

// Exact number of frames of an MP3 file from its LAME/Xing header (frames x samples per frame minus
// the encoder delay and padding), read with pread so it does not move the file position. Returns -1
// when the file has no such header.
int64_t mp3ExactFrames(int fd);

}  // namespace audio
