#include "FileSource.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace audio {
namespace {

// FFmpeg reads in blocks of this size; 64 KiB keeps system calls few without holding much memory.
constexpr int kIoBufferSize = 64 * 1024;

}  // namespace

// One call into the file system: counted on it, and visible to whoever watches for a stalled read.
class FileSource::Busy {
public:
    explicit Busy(const FileSource &source) : source_(source) {
        if (source.fs_) op_.emplace(*source.fs_, source.path_);
        source_.busySince_.store(steadyNs(), std::memory_order_relaxed);
    }
    ~Busy() { source_.busySince_.store(0, std::memory_order_relaxed); }

private:
    const FileSource &source_;
    std::optional<FileSystem::Operation> op_;
};

int64_t FileSource::readAt(void *buf, int64_t size, int64_t offset) const {
    Busy busy(*this);
    ssize_t n = pread(fd_, buf, size_t(size), offset);
    return n < 0 ? 0 : int64_t(n);
}

int FileSource::readPacket(void *self, uint8_t *buf, int size) {
    auto *source = static_cast<FileSource *>(self);
    for (;;) {
        if (source->interrupt_->load(std::memory_order_relaxed)) return AVERROR_EXIT;
        ssize_t n;
        {
            Busy busy(*source);
            n = ::read(source->fd_, buf, size);
        }
        if (n > 0) return int(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

int64_t FileSource::seekTo(void *self, int64_t offset, int whence) {
    auto *source = static_cast<FileSource *>(self);
    if (source->interrupt_->load(std::memory_order_relaxed)) return AVERROR_EXIT;
    if (whence & AVSEEK_SIZE) return source->size() >= 0 ? source->size() : AVERROR(EIO);
    Busy busy(*source);
    off_t at = lseek(source->fd_, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

int64_t FileSource::size() const {
    Busy busy(*this);
    struct stat st;
    if (fs_) return fstat(fd_, &st) == 0 ? int64_t(st.st_size) : -1;
    // A decoder confined to reading and seeking may not ask for a file's attributes: the end tells.
    const off_t at = lseek(fd_, 0, SEEK_CUR), end = lseek(fd_, 0, SEEK_END);
    if (at < 0 || end < 0 || lseek(fd_, at, SEEK_SET) < 0) return -1;
    return int64_t(end);
}

int FileSource::openRegular(const std::string &path, std::string *why, Location *whereTo) {
    Location where = locate(path);
    if (!where.fs) {
        *why = where.why;
        return -1;
    }
    if (where.fs->fileStuck(where.path)) {
        *why = "the file does not answer";
        return -1;
    }
    int fd;
    bool regular;
    {
        FileSystem::Operation op(*where.fs, where.path);
        // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer.
        fd = ::open(where.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            *why = std::string("cannot open: ") + std::strerror(errno);
            return -1;
        }
        struct stat st;
        regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) {
        ::close(fd);
        *why = "not a regular file";
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (whereTo) *whereTo = std::move(where);
    return fd;
}

std::unique_ptr<FileSource> FileSource::open(const std::string &path, std::string *why,
                                             const std::atomic<bool> *interrupt) {
    Location where;
    const int fd = openRegular(path, why, &where);
    if (fd < 0) return nullptr;
    return make(fd, std::move(where.path), std::move(where.fs), why, interrupt);
}

std::unique_ptr<FileSource> FileSource::adopt(int fd, std::string *why, const std::atomic<bool> *interrupt) {
    // Whoever opened it made sure it is a regular file; one that cannot seek is not (a pipe, a socket).
    if (lseek(fd, 0, SEEK_SET) < 0) {
        ::close(fd);
        *why = "not a regular file";
        return nullptr;
    }
    return make(fd, std::string(), nullptr, why, interrupt);
}

std::unique_ptr<FileSource> FileSource::make(int fd, std::string path, std::shared_ptr<FileSystem> fs,
                                             std::string *why, const std::atomic<bool> *interrupt) {
    auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBufferSize));
    std::unique_ptr<FileSource> source(new FileSource(fd, std::move(path), std::move(fs), interrupt));
    if (buffer)
        source->io_ = avio_alloc_context(buffer, kIoBufferSize, 0, source.get(), readPacket, nullptr, seekTo);
    if (!source->io_) {
        av_free(buffer);
        *why = "out of memory";
        return nullptr;
    }
    return source;
}

FileSource::~FileSource() {
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    // A share's client may wait for its server on close, as on any read.
    std::optional<FileSystem::Operation> op;
    if (fs_) op.emplace(*fs_, path_);
    ::close(fd_);
}

}  // namespace audio
