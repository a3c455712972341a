// The file systems the engine reads music from, and which of them have stopped answering: a share
// whose server is gone, a USB disk that failed. A read there can block in the kernel for good, so
// every open, read and seek the engine makes is counted as an operation in progress on the file
// system it lies on; one that has been in progress for kStuckAfter makes that file system stuck, and
// it stays stuck until the operation returns. Whoever would open a file there learns it at once
// instead of blocking a thread on it too.
//
// Threads: everything here may be called from any thread; each file system guards its operations with
// a mutex of its own, and the table of file systems has one too. The table is never destroyed, since a
// thread stuck in a read may come back to it while the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace audio {

// The steady clock in nanoseconds, for times kept in atomics.
inline int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class FileSystem {
public:
    using Clock = std::chrono::steady_clock;
    // Longer than a disk takes to spin up or a share to answer a busy moment, shorter than the wait
    // of a create (Engine::kCreatePatience), so that a file system that made a create time out is
    // stuck for the next one.
    static constexpr std::chrono::milliseconds kStuckAfter{1500};

    explicit FileSystem(std::string mountPoint) : mountPoint_(std::move(mountPoint)) {}
    const std::string &mountPoint() const { return mountPoint_; }

    // An operation in progress from its construction to its destruction.
    class Operation {
    public:
        explicit Operation(FileSystem &fs);
        ~Operation();
        Operation(const Operation &) = delete;
        Operation &operator=(const Operation &) = delete;

    private:
        FileSystem &fs_;
        std::multiset<Clock::time_point>::iterator at_;
    };

    bool stuck() const;

private:
    const std::string mountPoint_;
    mutable std::mutex mutex_;
    std::multiset<Clock::time_point> inProgress_;  // guarded by mutex_: when each operation began
};

// Where a path leads: the path with every symbolic link resolved, and the file system it lies on.
// `fs` is null, with the reason in `why`, when the way there passes through a stuck file system (then
// `stuck` is set) or cannot be followed. Each link is read under an operation on the file system
// that holds it, so a dead share makes the next caller turn back rather than block.
struct Location {
    std::string path;
    std::shared_ptr<FileSystem> fs;
    bool stuck = false;
    std::string why;
};
Location locate(const std::string &path);

// Whether a path names something other than a folder (a link counts by its target), asked on a thread
// of its own and waited for at most `patience`: Unknown when the file system did not answer in time
// or is stuck already.
enum class Presence { File, Missing, Unknown };
Presence presenceOf(const std::string &path, std::chrono::milliseconds patience);

}  // namespace audio
