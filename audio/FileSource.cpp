#include "FileSource.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
    explicit Busy(const FileSource &source) : source_(source), op_(*source.fs_, source.path_) {
        source_.busySince_.store(steadyNs(), std::memory_order_relaxed);
    }
    ~Busy() { source_.busySince_.store(0, std::memory_order_relaxed); }

private:
    const FileSource &source_;
    FileSystem::Operation op_;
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
    return fstat(fd_, &st) == 0 ? int64_t(st.st_size) : -1;
}

std::unique_ptr<FileSource> FileSource::open(const std::string &path, std::string *why,
                                             const std::atomic<bool> *interrupt) {
    Location where = locate(path);
    if (!where.fs) {
        *why = where.why;
        return nullptr;
    }
    if (where.fs->fileStuck(where.path)) {
        *why = "the file does not answer";
        return nullptr;
    }
    int fd;
    struct stat st;
    bool regular;
    {
        FileSystem::Operation op(*where.fs, where.path);
        // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer.
        fd = ::open(where.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            *why = std::string("cannot open: ") + std::strerror(errno);
            return nullptr;
        }
        regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) {
        ::close(fd);
        *why = "not a regular file";
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBufferSize));
    std::unique_ptr<FileSource> source(new FileSource(fd, where.path, std::move(where.fs), interrupt));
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
    FileSystem::Operation op(*fs_, path_);
    ::close(fd_);
}

}  // namespace audio
