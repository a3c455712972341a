// The file systems the engine reads music from, and what in them has stopped answering: a share whose
// server is gone, a USB disk that failed, or one file that a cloud-storage mount is still fetching, a
// disk retrying a bad sector. A call there can block in the kernel for good, so every call the engine
// makes is counted as an operation in progress, on a file or on the file system itself:
//   - an open, read, seek or close of a file counts on that file: one that has been in progress for
//     kStuckAfter makes the file stuck, until it returns, and the file is passed over meanwhile;
//   - a look at the file system itself (following a path, asking whether a file is there, asking what
//     it holds to see whether it answers at all) counts on the file system: one in progress
//     for kStuckAfter makes the whole file system stuck, so that the next file there is passed over at
//     once instead of blocking a thread too.
// So a file that hangs costs only itself, and a share that stops answering costs one wait in all.
//
// Threads: everything here may be called from any thread; each file system guards its operations with
// a mutex of its own, and the table of file systems has one too. The table is never destroyed, since a
// thread stuck in a read may come back to it while the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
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

    // An operation in progress from its construction to its destruction: on the file system itself,
    // or on the file at `file` (a resolved path).
    class Operation {
    public:
        explicit Operation(FileSystem &fs) : Operation(fs, std::string()) {}
        Operation(FileSystem &fs, std::string file);
        ~Operation();
        Operation(const Operation &) = delete;
        Operation &operator=(const Operation &) = delete;

    private:
        FileSystem &fs_;
        std::multimap<std::string, Clock::time_point>::iterator at_;
    };

    // Whether a look at the file system itself has been waiting kStuckAfter.
    bool stuck() const { return stuck(std::string()); }
    // Whether an operation on the file at `file` (a resolved path) has been waiting kStuckAfter, or the
    // file system itself is stuck.
    bool fileStuck(const std::string &file) const { return stuck() || stuck(file); }

private:
    bool stuck(const std::string &key) const;

    const std::string mountPoint_;
    mutable std::mutex mutex_;
    // Guarded by mutex_: when each operation in progress began, by the file it is on ("" for the file
    // system itself).
    std::multimap<std::string, Clock::time_point> inProgress_;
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
// of its own and waited for at most `patience`: Unknown when the file system did not answer in time,
// is stuck already, or the file's own read or open is stuck.
enum class Presence { File, Missing, Unknown };
Presence presenceOf(const std::string &path, std::chrono::milliseconds patience);

// Asks, on a thread of its own, whether the file system holding `path` answers at all, by asking what it
// holds (which no cache answers): when it does not, that look makes the file system stuck after kStuckAfter.
// For a file whose open or read does not answer, which may mean the file or the whole share.
void askFileSystem(const std::string &path);

}  // namespace audio
