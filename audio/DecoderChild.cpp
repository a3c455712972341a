#include "DecoderChild.h"

#include "Confinement.h"
#include "Decoder.h"
#include "DecoderProtocol.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace audio::decoding {
namespace {

void closeFrom(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, unsigned(first), ~0U, 0) == 0) return;
#endif
    for (int fd = first; fd < 1024; ++fd) close(fd);
}

bool startedAsParent() {
    // Read before main: the arguments as the kernel keeps them.
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char *second = static_cast<const char *>(std::memchr(buf, '\0', size_t(n)));
    return second && second + 1 < buf + n && std::strcmp(second + 1, kChildArgument) == 0;
}

// Moves the descriptors received to kSocketFd, kFileFd and kRegionFd, and closes every other.
void settle(const int (&fds)[3]) {
    int high[3];
    for (int i = 0; i < 3; ++i) high[i] = fcntl(fds[i], F_DUPFD, 10);
    const int to[3] = {kSocketFd, kFileFd, kRegionFd};
    for (int i = 0; i < 3; ++i) {
        if (high[i] < 0 || dup2(high[i], to[i]) < 0) _exit(1);
    }
    closeFrom(kRegionFd + 1);
}

// Receives one request: the stream's socket, file and region. 0 with three descriptors, 1 when the
// request was not whole, -1 when the player is gone.
int receive(int fds[3]) {
    char body[8];
    iovec io{body, sizeof body};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(kSocketFd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    int got = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const int count = int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        const int *in = reinterpret_cast<const int *>(CMSG_DATA(c));
        for (int i = 0; i < count; ++i) {
            if (got < 3) fds[got++] = in[i];
            else close(in[i]);
        }
    }
    if (got == 3 && !(msg.msg_flags & MSG_CTRUNC)) return 0;
    for (int i = 0; i < got; ++i) close(fds[i]);
    return 1;
}

// Answers a request with the decoder's process id and a descriptor that names that process for good
// (a pid could be reused once it ends), or with 0 when no decoder could be started.
void answer(pid_t pid) {
    int pidfd = -1;
#ifdef SYS_pidfd_open
    if (pid > 0) pidfd = int(syscall(SYS_pidfd_open, pid, 0));
#endif
    int32_t body = pid;
    iovec io{&body, sizeof body};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    if (pidfd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
    }
    while (sendmsg(kSocketFd, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) close(pidfd);
}

[[noreturn]] void runParent() {
    closeFrom(kSocketFd + 1);
    prctl(PR_SET_NAME, "qarvel-decoders", 0, 0, 0);
    // It ends with the player by its socket's end, not by a parent-death signal: that signal would
    // come when the player's thread that started it ends, which may be at once.
    signal(SIGCHLD, SIG_IGN);  // decoders are reaped by the kernel as they end
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        int fds[3];
        const int got = receive(fds);
        if (got < 0) _exit(0);
        if (got > 0) {
            answer(0);
            continue;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            settle(fds);
            runDecoder(true);
        }
        for (int fd : fds) close(fd);
        answer(pid > 0 ? pid : 0);
    }
}

// --- the decoder ---

struct Child {
    Region *region = nullptr;
    std::unique_ptr<Decoder> decoder;
    DeviceFormat device;
    uint32_t epoch = 0;
    bool ended = false;

    [[noreturn]] static void quit() { _exit(0); }

    void send(const Message &m) {
        if (!sendMessage(kSocketFd, m)) quit();
    }

    // Handles what the player said; quits when it is gone.
    void handle(const Message &m) {
        if (m.kind != Kind::Seek) return;
        epoch = m.epoch;
        const bool ok = decoder->seek(m.frame);
        ended = !ok;
        Message r{};
        r.kind = Kind::Seeked;
        r.epoch = epoch;
        r.ok = ok;
        r.frame = std::clamp<int64_t>(ok ? m.frame : decoder->position(), 0, Decoder::kMaxLengthFrames);
        send(r);
    }

    // Whatever the player has said, without waiting.
    void listen() {
        for (;;) {
            Message m;
            switch (readMessage(kSocketFd, &m)) {
            case Got::Message: handle(m); break;
            case Got::None: return;
            case Got::Closed:
            case Got::Invalid: quit();
            }
        }
    }

    bool room() const {
        return region->written.load() - region->taken.load() < uint64_t(kSlots);
    }

    void fill() {
        const uint64_t at = region->written.load();
        Slot &slot = region->slots[at % kSlots];
        const int frames = decoder->read(slot.pcm, kSlotFrames);
        slot.epoch = epoch;
        slot.frames = frames;
        slot.position = decoder->position();
        slot.length = decoder->lengthNow();
        slot.flags = frames < kSlotFrames ? (kEnded | (decoder->failed() ? kFailed : 0)) : 0;
        slot.unused = 0;
        ended = slot.flags != 0;
        region->written.store(at + 1);
        if (region->playerWaits.load()) {
            Message m{};
            m.kind = Kind::More;
            send(m);
        }
    }

    void sleep() {
        pollfd p{kSocketFd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }

    [[noreturn]] void run() {
        for (;;) {
            listen();
            if (!ended && room()) {
                fill();
                continue;
            }
            // Said before the last look, so that the player's word about room is not missed.
            region->childWaits.store(1);
            if (!ended && room()) {
                region->childWaits.store(0);
                continue;
            }
            sleep();
            region->childWaits.store(0);
        }
    }
};

void writeText(char *to, const std::string &text, uint32_t *bytes) {
    *bytes = uint32_t(std::min(text.size(), kTextBytes));
    std::memcpy(to, text.data(), *bytes);
}

}  // namespace

void prepareToDecode() {
    av_log_set_level(AV_LOG_QUIET);  // a bad file is a failed open, not console noise
    // No single allocation of FFmpeg's may exceed this, whatever size a file's header claims for a
    // table or a tag. Cover pictures and seek tables of real files stay far below it.
    av_max_alloc(64 << 20);
}

void runChildIfAsked() {
    if (startedAsParent()) runParent();
}

void runDecoder(bool confined) {
    prctl(PR_SET_NAME, "qarvel-decoder", 0, 0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGXCPU, SIG_DFL);
    void *mapped = mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, kRegionFd, 0);
    if (mapped == MAP_FAILED) _exit(1);
    close(kRegionFd);
    // Nothing but its socket and its file; the sanitizers' runtime keeps the error stream for its reports.
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
#ifndef QARVEL_SANITIZED
    close(STDERR_FILENO);
#endif
    prepareToDecode();
    if (confined) confinement::confine(kSocketFd);

    Child child;
    child.region = static_cast<Region *>(mapped);
    Message m{};
    do {
        child.sleep();
        const Got got = readMessage(kSocketFd, &m);
        if (got == Got::Closed || got == Got::Invalid) _exit(0);
    } while (m.kind != Kind::Open);
    child.device = DeviceFormat{m.rate, m.channels};

    std::string why;
    child.decoder = Decoder::open(kFileFd, child.device, &why);
    Message r{};
    if (!child.decoder) {
        r.kind = Kind::Failed;
        std::snprintf(r.text, sizeof r.text, "%s", why.c_str());
        sendMessage(kSocketFd, r);
        _exit(0);
    }
    const SourceInfo &info = child.decoder->source();
    r.kind = Kind::Opened;
    r.rate = info.rate;
    r.channels = info.channels;
    r.codecId = info.codecId;
    r.bitsPerSample = info.bitsPerSample;
    r.lengthFrames = info.lengthFrames;
    r.lengthExact = info.lengthExact;
    Tags tags = child.decoder->takeTags();
    Region &region = *child.region;
    writeText(region.title, tags.title, &r.titleBytes);
    writeText(region.artist, tags.artist, &r.artistBytes);
    writeText(region.album, tags.album, &r.albumBytes);
    r.track = tags.track;
    r.latin1Read = tags.latin1Read;
    if (!tags.cover.empty() && tags.cover.size() <= kCoverBytes && tags.coverType.size() == 3) {
        std::memcpy(region.cover, tags.cover.data(), tags.cover.size());
        r.coverBytes = uint32_t(tags.cover.size());
        std::memcpy(r.coverType, tags.coverType.c_str(), 4);
    }
    child.send(r);
    child.run();
}

}  // namespace audio::decoding
