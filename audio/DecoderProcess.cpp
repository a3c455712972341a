#include "DecoderProcess.h"

#include "Confinement.h"
#include "DecoderChild.h"
#include "DecoderProtocol.h"
#include "FileSource.h"
#include "FileSystems.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace audio {

// A program that decodes in children is also their parent: started with the decoders' argument, it
// is that from before main, before any of the program's own start-up.
[[gnu::constructor]] static void decoderParentBeforeMain() { decoding::runChildIfAsked(); }

namespace {

using namespace decoding;
using Clock = std::chrono::steady_clock;

// How long a wait on a decoder sleeps at a time: an interrupt ends it sooner, by shutting its socket.
constexpr int kWaitSliceMs = 250;
// How long the decoders' parent may take to start a decoder (a fork: a millisecond or so). One that
// takes longer is started again, with time left for the open.
constexpr int kParentPatienceMs = 500;

std::atomic<pid_t> newestPid{0};

// Waits for `fd` to be readable, at most `ms`: false on time out. A socket shut or closed is readable.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// A decoder process: ended with it, by a descriptor that names it for good where the kernel has them.
class Decoding {
public:
    Decoding(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~Decoding() {
        kill();
        if (pidfd_ >= 0) close(pidfd_);
    }
    Decoding(const Decoding &) = delete;
    Decoding &operator=(const Decoding &) = delete;

    void kill() {
        if (killed_.exchange(true)) return;
#ifdef SYS_pidfd_send_signal
        if (pidfd_ >= 0) syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
#endif
        // Without a pidfd (kernels before 5.3) nothing names the decoder for good: its parent does not
        // keep it once it ends, so its pid may be another process's by now. It is left to end as its
        // socket closes, to its CPU limit, or with its parent.
    }

    // Lets the decoder spend `seconds` of CPU in all, while it still runs.
    void allowCpuSeconds(double seconds) {
        if (killed_.load() || !alive()) return;
        confinement::allowCpuSeconds(pid_, seconds);
    }

private:
    bool alive() const {
#ifdef SYS_pidfd_send_signal
        if (pidfd_ >= 0) return syscall(SYS_pidfd_send_signal, pidfd_, 0, nullptr, 0) == 0;
#endif
        // By pid alone: at worst another process of the user's may spend a little more CPU time.
        return pid_ > 0;
    }

    const pid_t pid_;
    const int pidfd_;
    std::atomic<bool> killed_{false};
};

// The decoders' parent, started once from the program's own file and asked for a decoder per stream;
// started again if it ends or stops answering.
class Parent {
public:
    static Parent &instance() {
        static auto *parent = new Parent;  // never destroyed: decoders may be started while the process ends
        return *parent;
    }

    void warm() {
        std::lock_guard lock(mutex_);
        if (socket_ < 0) spawn();
    }

    // A decoder for the stream's socket, file and region; null when none could be started.
    std::unique_ptr<Decoding> start(int socket, int file, int region) {
        std::lock_guard lock(mutex_);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (socket_ < 0 && !spawn()) return nullptr;
            if (auto decoding = ask(socket, file, region)) return decoding;
            abandon();
        }
        return nullptr;
    }

private:
    bool spawn() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pair[1], kSocketFd);
        // Only what the sanitizers and the loader are told; no display, no bus, no session.
        std::vector<std::string> kept;
        for (char **e = environ; *e; ++e)
            for (const char *name : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "LD_LIBRARY_PATH="})
                if (!std::strncmp(*e, name, std::strlen(name))) kept.emplace_back(*e);
        std::vector<char *> env;
        for (std::string &k : kept) env.push_back(k.data());
        env.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char argument[sizeof kChildArgument];
        std::memcpy(argument, kChildArgument, sizeof argument);
        char *argv[] = {self, argument, nullptr};
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        close(pair[1]);
        if (rc != 0) {
            close(pair[0]);
            return false;
        }
        socket_ = pair[0];
        pid_ = pid;
        // Reaped whenever it ends; nobody waits for it otherwise.
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
        return true;
    }

    void abandon() {
        if (socket_ >= 0) close(socket_);
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        socket_ = -1;
        pid_ = 0;
    }

    std::unique_ptr<Decoding> ask(int socket, int file, int region) {
        char body[8] = {};
        iovec io{body, sizeof body};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)] = {};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * 3);
        const int fds[3] = {socket, file, region};
        std::memcpy(CMSG_DATA(c), fds, sizeof fds);
        if (sendmsg(socket_, &msg, MSG_NOSIGNAL) < 0) return nullptr;

        if (!readable(socket_, kParentPatienceMs)) return nullptr;
        int32_t pid = 0;
        iovec in{&pid, sizeof pid};
        alignas(cmsghdr) char back[CMSG_SPACE(sizeof(int))] = {};
        msghdr reply{};
        reply.msg_iov = &in;
        reply.msg_iovlen = 1;
        reply.msg_control = back;
        reply.msg_controllen = sizeof back;
        if (recvmsg(socket_, &reply, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) != ssize_t(sizeof pid)) return nullptr;
        int pidfd = -1;
        for (cmsghdr *r = CMSG_FIRSTHDR(&reply); r; r = CMSG_NXTHDR(&reply, r))
            if (r->cmsg_level == SOL_SOCKET && r->cmsg_type == SCM_RIGHTS && r->cmsg_len == CMSG_LEN(sizeof(int)))
                std::memcpy(&pidfd, CMSG_DATA(r), sizeof pidfd);
        if (pid <= 0) {
            if (pidfd >= 0) close(pidfd);
            return nullptr;
        }
        newestPid.store(pid);
        return std::make_unique<Decoding>(pid, pidfd);
    }

    std::mutex mutex_;
    int socket_ = -1;  // to the parent, guarded by mutex_
    pid_t pid_ = 0;
};

// The shared region, mapped, and unmapped with the decoder that uses it.
struct Mapping {
    Region *region = nullptr;
    ~Mapping() {
        if (region) munmap(region, sizeof(Region));
    }
};

class RemoteDecoder final : public PcmSource {
public:
    // `decoding` and `mapping` may be null: a decoder that is no process of ours, on a region that is
    // not ours to unmap (the protocol's fuzzer).
    RemoteDecoder(int socket, std::unique_ptr<Decoding> decoding, std::unique_ptr<Mapping> mapping, Region &region,
                  Location where, DeviceFormat device)
        : socket_(socket),
          decoding_(std::move(decoding)),
          mapping_(std::move(mapping)),
          region_(region),
          where_(std::move(where)),
          device_(device),
          pcm_(size_t(kSlotFrames) * device.channels) {}

    ~RemoteDecoder() override {
        kill();
        close(socket_);
    }

    // Sends the open and waits for its answer. False, with the reason, when the decoder refused the
    // file, died, or kept quiet past `deadline`.
    bool open(Clock::time_point deadline, std::string *why) {
        Message m{};
        m.kind = Kind::Open;
        m.rate = device_.rate;
        m.channels = device_.channels;
        if (!sendMessage(socket_, m)) return *why = "the decoder ended", false;
        Waiting waiting(*this);
        for (;;) {
            const Got got = waitForMessage(&m, deadline);
            if (got == Got::None) return *why = interrupted() ? "interrupted" : "the decoder did not answer", false;
            if (got != Got::Message) return *why = "the decoder ended", false;
            if (m.kind == Kind::Failed) return *why = m.text, false;
            if (m.kind == Kind::Opened) break;
        }
        readOpened(m, region_, &info_, &tags_);
        length_ = info_.lengthFrames;
        return true;
    }

    const SourceInfo &source() const override { return info_; }
    Tags takeTags() override { return std::move(tags_); }
    bool failed() const override { return failed_; }
    const std::string &error() const override { return error_; }
    int64_t lengthNow() const override { return std::max(length_, position_); }
    int64_t position() const override { return position_; }
    int64_t busySince() const override { return busySince_.load(std::memory_order_relaxed); }

    void interrupt() override {
        interrupted_.store(true, std::memory_order_relaxed);
        shutdown(socket_, SHUT_RDWR);  // ends a wait in poll() at once
        kill();
    }

    int read(int16_t *out, int maxFrames) override {
        int done = 0;
        const int channels = device_.channels;
        while (done < maxFrames) {
            if (at_ < frames_) {
                const int n = std::min(frames_ - at_, maxFrames - done);
                std::memcpy(out + size_t(done) * channels, pcm_.data() + size_t(at_) * channels,
                            size_t(n) * channels * sizeof(int16_t));
                at_ += n;
                done += n;
                continue;
            }
            if (ended_ || !nextSlot()) break;
        }
        return done;
    }

    bool seek(int64_t frame) override {
        if (lost_) return false;
        ++epoch_;
        frames_ = at_ = 0;
        ended_ = failed_ = false;
        error_.clear();
        Message m{};
        m.kind = Kind::Seek;
        m.epoch = epoch_;
        m.frame = frame;
        if (!sendMessage(socket_, m)) return lose("the decoder ended");
        Waiting waiting(*this);
        for (;;) {
            const Got got = waitForMessage(&m, std::nullopt);
            if (got != Got::Message) return lose(got == Got::Invalid ? "the decoder broke the protocol" : "the decoder ended");
            if (m.kind == Kind::Seeked && m.epoch == epoch_) break;
        }
        position_ = m.frame;
        if (!m.ok) {
            ended_ = failed_ = true;
            error_ = "cannot seek";
            return false;
        }
        return true;
    }

private:
    // While the player waits on the decoder: the wait shows in busySince(), and counts on the file as a
    // read of it would, so that a decoder stuck in a read makes its file stuck for the player too.
    class Waiting {
    public:
        explicit Waiting(RemoteDecoder &d) : d_(d) {
            d_.busySince_.store(steadyNs(), std::memory_order_relaxed);
            if (d_.where_.fs) op_.emplace(*d_.where_.fs, d_.where_.path);
        }
        ~Waiting() { d_.busySince_.store(0, std::memory_order_relaxed); }

    private:
        RemoteDecoder &d_;
        std::optional<FileSystem::Operation> op_;
    };

    bool interrupted() const { return interrupted_.load(std::memory_order_relaxed); }

    bool lose(const char *why) {
        ended_ = failed_ = lost_ = true;
        error_ = why;
        kill();
        return false;
    }

    void kill() {
        if (decoding_) decoding_->kill();
    }

    // The next message, waited for until `deadline` (for ever, in slices, without one) or an interrupt.
    Got waitForMessage(Message *m, std::optional<Clock::time_point> deadline) {
        for (;;) {
            if (interrupted()) return Got::None;
            const Got got = readMessage(socket_, m);
            if (got != Got::None) return got;
            int ms = kWaitSliceMs;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left <= 0) return Got::None;
                ms = int(std::min<int64_t>(left, ms));
            }
            readable(socket_, ms);
        }
    }

    // Takes the next slot of the current epoch into pcm_. False when the stream ends here.
    bool nextSlot() {
        std::optional<Waiting> waiting;
        for (;;) {
            if (interrupted()) return lose("interrupted");
            const uint64_t written = region_.written.load();
            if (written - taken_ > uint64_t(kSlots)) return lose("the decoder broke the protocol");
            if (written != taken_) {
                Slot header;
                if (!readSlot(region_, taken_, device_.channels, &header, pcm_.data()))
                    return lose("the decoder broke the protocol");
                region_.taken.store(++taken_);
                askForMore(written);
                budget(header.frames);
                if (header.epoch != epoch_) {
                    // Sound for an earlier seek: skipped, and a wait as far as the stall watch can tell,
                    // so that a decoder that only ever writes such sound is given up.
                    if (!waiting) waiting.emplace(*this);
                    continue;
                }
                frames_ = header.frames;
                at_ = 0;
                position_ = header.position;
                length_ = header.length;
                if (header.flags) {
                    ended_ = true;
                    failed_ = header.flags & kFailed;
                    if (failed_) error_ = "cannot decode";
                }
                return frames_ > 0;
            }
            if (!waiting) waiting.emplace(*this);
            // Said before the last look, so that the decoder's word about more is not missed.
            region_.playerWaits.store(1);
            if (region_.written.load() == taken_) {
                Message m;
                const Got got = waitForMessage(&m, Clock::now() + std::chrono::milliseconds(kWaitSliceMs));
                if (got == Got::Closed || got == Got::Invalid) {
                    region_.playerWaits.store(0);
                    return lose(got == Got::Invalid ? "the decoder broke the protocol" : "the decoder ended");
                }
            }
            region_.playerWaits.store(0);
        }
    }

    // The decoder may spend CPU time in proportion to the sound it has given (whole seconds of it).
    void budget(int frames) {
        if (!decoding_ || device_.rate <= 0) return;
        given_ += frames;
        const int64_t seconds = given_ / device_.rate;
        if (seconds <= budgeted_) return;
        budgeted_ = seconds;
        decoding_->allowCpuSeconds(confinement::kCpuSecondsAtStart + confinement::kCpuSecondsPerSecond * double(seconds));
    }

    // Tells a decoder that sleeps on a full ring to go on, once half the ring is free.
    void askForMore(uint64_t written) {
        if (!region_.childWaits.load() || written - taken_ > uint64_t(kSlots / 2)) return;
        region_.childWaits.store(0);
        Message m{};
        m.kind = Kind::Room;
        sendMessage(socket_, m);
    }

    const int socket_;
    const std::unique_ptr<Decoding> decoding_;
    const std::unique_ptr<Mapping> mapping_;
    Region &region_;
    const Location where_;
    const DeviceFormat device_;
    SourceInfo info_;
    Tags tags_;
    std::vector<int16_t> pcm_;  // the slot being read
    int frames_ = 0, at_ = 0;
    uint64_t taken_ = 0;
    int64_t given_ = 0, budgeted_ = 0;  // device frames the decoder has given; the whole seconds of them its CPU limit allows
    uint32_t epoch_ = 0;
    int64_t position_ = 0, length_ = 0;
    bool ended_ = false, failed_ = false, lost_ = false;
    std::string error_;
    std::atomic<bool> interrupted_{false};
    std::atomic<int64_t> busySince_{0};
};

}  // namespace

std::unique_ptr<PcmSource> openInChild(const std::string &path, const DeviceFormat &device, std::string *why,
                                       std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    Location where;
    const int file = FileSource::openRegular(path, why, &where);
    if (file < 0) return nullptr;
    int pair[2] = {-1, -1};
    const int region = memfd_create("qarvel-decoder", MFD_CLOEXEC);
    auto mapping = std::make_unique<Mapping>();
    if (region >= 0 && ftruncate(region, sizeof(Region)) == 0) {
        void *at = mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, region, 0);
        if (at != MAP_FAILED) mapping->region = static_cast<Region *>(at);
    }
    if (!mapping->region || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        for (int fd : {file, region, pair[0], pair[1]})
            if (fd >= 0) close(fd);
        return *why = "out of resources", nullptr;
    }
    auto decoding = Parent::instance().start(pair[1], file, region);
    for (int fd : {file, region, pair[1]}) close(fd);
    if (!decoding) {
        close(pair[0]);
        return *why = "no decoder could be started", nullptr;
    }
    Region &shared = *mapping->region;
    auto decoder = std::make_unique<RemoteDecoder>(pair[0], std::move(decoding), std::move(mapping), shared,
                                                   std::move(where), device);
    if (!decoder->open(deadline, why)) return nullptr;
    return decoder;
}

std::unique_ptr<PcmSource> attachToDecoder(int socket, decoding::Region &region, const DeviceFormat &device,
                                           std::chrono::milliseconds patience, std::string *why) {
    auto decoder = std::make_unique<RemoteDecoder>(socket, nullptr, nullptr, region, Location{}, device);
    if (!decoder->open(Clock::now() + patience, why)) return nullptr;
    return decoder;
}

void startDecoders() {
    // Detached: a start that is slow (the program's own file on a slow disk) holds up nobody.
    std::thread([] { Parent::instance().warm(); }).detach();
}

pid_t newestDecoderPid() { return newestPid.load(); }

}  // namespace audio
