// Reading a file for FFmpeg through our own descriptor rather than a URL: the path's bytes are used as
// they are (no protocol prefix such as "http:" is ever interpreted), and anything that is not a regular
// file is refused before a read could block on it. Every open, read, seek and close counts as an
// operation on the file (FileSystems.h); a file that is stuck, or lies on a stuck file system, is not
// opened at all.
#pragma once

#include "FileSystems.h"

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
    // Takes over `fd`, a file opened elsewhere (the player opens it for a decoder in a process of its
    // own): null, with the reason, unless it is a regular file. Its calls count on no file system here;
    // whoever opened it watches them. The descriptor is closed in any case.
    static std::unique_ptr<FileSource> adopt(int fd, std::string *why, const std::atomic<bool> *interrupt);
    // Opens a regular file for reading, by its path bytes, counted on its file system as open() does:
    // the descriptor, or -1 with the reason. `where`, when given, receives where the path led.
    static int openRegular(const std::string &path, std::string *why, Location *where = nullptr);
    ~FileSource();

    AVIOContext *io() const { return io_; }
    int64_t size() const;  // the file's size now, -1 when it cannot be told
    // Since when (steady-clock nanoseconds) the read or seek under way has waited; 0 when none is.
    // Any thread.
    int64_t busySince() const { return busySince_.load(std::memory_order_relaxed); }
    // Reads `size` bytes at `offset` without moving the file position, as one operation. Bytes read.
    int64_t readAt(void *buf, int64_t size, int64_t offset) const;

private:
    FileSource(int fd, std::string path, std::shared_ptr<FileSystem> fs, const std::atomic<bool> *interrupt)
        : fd_(fd), path_(std::move(path)), fs_(std::move(fs)), interrupt_(interrupt) {}
    static std::unique_ptr<FileSource> make(int fd, std::string path, std::shared_ptr<FileSystem> fs,
                                            std::string *why, const std::atomic<bool> *interrupt);
    static int readPacket(void *self, uint8_t *buf, int size);
    static int64_t seekTo(void *self, int64_t offset, int whence);
    class Busy;

    int fd_;
    std::string path_;  // resolved: what its operations count on
    std::shared_ptr<FileSystem> fs_;  // null for a file adopted
    const std::atomic<bool> *interrupt_;
    mutable std::atomic<int64_t> busySince_{0};
    AVIOContext *io_ = nullptr;
};

}  // namespace audio
