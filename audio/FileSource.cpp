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

int readPacket(void *opaque, uint8_t *buf, int size) {
    int fd = *static_cast<int *>(opaque);
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n > 0) return int(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

int64_t seekTo(void *opaque, int64_t offset, int whence) {
    int fd = *static_cast<int *>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    off_t at = lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

}  // namespace

std::unique_ptr<FileSource> FileSource::open(const std::string &path, std::string *why) {
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = "not a regular file";
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBufferSize));
    std::unique_ptr<FileSource> source(new FileSource(fd, nullptr));
    if (buffer)
        source->io_ = avio_alloc_context(buffer, kIoBufferSize, 0, &source->fd_, readPacket, nullptr,
                                         seekTo);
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
    ::close(fd_);
}

namespace {

uint32_t bigEndian32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Bytes of an ID3v2 tag at the start of the file, 0 when there is none.
size_t id3v2Size(const uint8_t *p, size_t n) {
    if (n < 10 || std::memcmp(p, "ID3", 3) != 0) return 0;
    size_t size = size_t(p[6] & 0x7f) << 21 | size_t(p[7] & 0x7f) << 14 | size_t(p[8] & 0x7f) << 7 |
                  size_t(p[9] & 0x7f);
    bool footer = p[5] & 0x10;
    return 10 + size + (footer ? 10 : 0);
}

}  // namespace

int64_t mp3ExactFrames(int fd) {
    uint8_t head[10];
    if (pread(fd, head, sizeof head, 0) != ssize_t(sizeof head)) return -1;
    off_t start = off_t(id3v2Size(head, sizeof head));

    // The Xing/Info header sits in the first frame, right after its side information.
    uint8_t frame[256];
    if (pread(fd, frame, sizeof frame, start) != ssize_t(sizeof frame)) return -1;
    if (frame[0] != 0xff || (frame[1] & 0xe0) != 0xe0 || (frame[1] & 0x06) != 0x02) return -1;
    bool mpeg1 = (frame[1] & 0x18) == 0x18;
    bool mono = (frame[3] & 0xc0) == 0xc0;
    size_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const uint8_t *xing = frame + 4 + sideInfo;
    if (std::memcmp(xing, "Xing", 4) != 0 && std::memcmp(xing, "Info", 4) != 0) return -1;

    uint32_t flags = bigEndian32(xing + 4);
    if (!(flags & 1)) return -1;
    int64_t frames = bigEndian32(xing + 8);
    const uint8_t *lame = xing + 8 + 4 + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) +
                          ((flags & 8) ? 4 : 0);
    if (lame + 24 > frame + sizeof frame) return -1;
    // LAME writes its name there; FFmpeg's muxer writes the same extension under its own.
    if (std::memcmp(lame, "LAME", 4) != 0 && std::memcmp(lame, "Lavc", 4) != 0 &&
        std::memcmp(lame, "Lavf", 4) != 0)
        return -1;
    // Encoder delay and padding: two 12-bit fields, 21 bytes into the LAME extension.
    const uint8_t *gap = lame + 21;
    int delay = gap[0] << 4 | gap[1] >> 4;
    int padding = (gap[1] & 0x0f) << 8 | gap[2];
    int64_t samplesPerFrame = mpeg1 ? 1152 : 576;
    int64_t exact = frames * samplesPerFrame - delay - padding;
    return exact > 0 ? exact : -1;
}

}  // namespace audio
