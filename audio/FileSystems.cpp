#include "FileSystems.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace audio {

FileSystem::Operation::Operation(FileSystem &fs, std::string file) : fs_(fs) {
    std::lock_guard lock(fs_.mutex_);
    at_ = fs_.inProgress_.emplace(std::move(file), Clock::now());
}

FileSystem::Operation::~Operation() {
    std::lock_guard lock(fs_.mutex_);
    fs_.inProgress_.erase(at_);
}

bool FileSystem::stuck(const std::string &key) const {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const auto [from, to] = inProgress_.equal_range(key);
    for (auto it = from; it != to; ++it)
        if (now - it->second >= kStuckAfter) return true;
    return false;
}

namespace {

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and backslash as octal escapes.
std::string unescape(const std::string &field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += char(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The mount points of this process, read afresh each time (shares come and go while the player runs);
// reading them asks the kernel only, never a file system.
std::vector<std::string> mountPoints() {
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // id parent major:minor root mount-point ...
        size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
        if (at == std::string::npos) continue;
        const size_t end = line.find(' ', at + 1);
        points.push_back(unescape(line.substr(at + 1, end == std::string::npos ? end : end - at - 1)));
    }
    if (points.empty()) points.push_back("/");
    return points;
}

bool isUnder(const std::string &path, const std::string &mount) {
    if (mount == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, mount.size(), mount) == 0 && (path.size() == mount.size() || path[mount.size()] == '/');
}

class Table {
public:
    // The file system holding `path` (resolved): the mount point it lies deepest under.
    std::shared_ptr<FileSystem> of(const std::string &path, const std::vector<std::string> &mounts) {
        const std::string *best = nullptr;
        for (const std::string &m : mounts)
            if (isUnder(path, m) && (!best || m.size() > best->size())) best = &m;
        const std::string key = best ? *best : "/";
        std::lock_guard lock(mutex_);
        auto &fs = byMount_[key];
        if (!fs) fs = std::make_shared<FileSystem>(key);
        return fs;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FileSystem>> byMount_;  // guarded by mutex_
};

// Never destroyed: a thread stuck in a read may end its operation while the process exits.
Table &table() {
    static auto *t = new Table;
    return *t;
}

std::deque<std::string> componentsOf(const std::string &path) {
    std::deque<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

std::string parentOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

Location locate(const std::string &path) {
    Location where;
    const std::vector<std::string> mounts = mountPoints();
    std::string start = path;
    if (start.empty() || start[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return where.why = "no working folder", where;
        start = std::string(cwd) + "/" + start;
    }
    std::deque<std::string> rest = componentsOf(start);
    std::string resolved = "/";
    int links = 0;
    while (!rest.empty()) {
        const std::string part = rest.front();
        rest.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            resolved = parentOf(resolved);
            continue;
        }
        const std::string next = resolved == "/" ? "/" + part : resolved + "/" + part;
        // A mount point is a folder; looking at it would ask the file system mounted there.
        bool mountPoint = false;
        for (const std::string &m : mounts) mountPoint |= m == next;
        if (mountPoint) {
            resolved = next;
            continue;
        }
        auto holder = table().of(resolved, mounts);
        if (holder->stuck()) {
            where.stuck = true;
            return where.why = "the file system at " + holder->mountPoint() + " does not answer", where;
        }
        char target[PATH_MAX];
        ssize_t n;
        {
            FileSystem::Operation op(*holder);
            n = readlink(next.c_str(), target, sizeof target - 1);
        }
        if (n < 0) {
            resolved = next;  // not a link (EINVAL), or nothing there: the open will tell
            continue;
        }
        if (++links > 40) return where.why = "too many levels of links", where;
        target[n] = '\0';
        std::deque<std::string> into = componentsOf(target);
        rest.insert(rest.begin(), into.begin(), into.end());
        if (target[0] == '/') resolved.assign(1, '/');
    }
    where.path = resolved;
    where.fs = table().of(resolved, mounts);
    if (where.fs->stuck()) {
        where.stuck = true;
        where.why = "the file system at " + where.fs->mountPoint() + " does not answer";
        where.fs.reset();
    }
    return where;
}

Presence presenceOf(const std::string &path, std::chrono::milliseconds patience) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        bool given = false;
        Presence presence = Presence::Unknown;
    };
    auto answer = std::make_shared<Answer>();
    // Detached: a stat on a dead share may never return, and nobody waits for it beyond `patience`.
    std::thread([path, answer] {
        Presence presence = Presence::Unknown;
        const Location where = locate(path);
        if (where.fs && !where.fs->fileStuck(where.path)) {
            FileSystem::Operation op(*where.fs);
            struct stat st;
            presence = stat(where.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? Presence::File : Presence::Missing;
        } else if (!where.fs && !where.stuck) {
            presence = Presence::Missing;
        }
        std::lock_guard lock(answer->mutex);
        answer->presence = presence;
        answer->given = true;
        answer->ready.notify_all();
    }).detach();
    std::unique_lock lock(answer->mutex);
    answer->ready.wait_for(lock, patience, [&] { return answer->given; });
    return answer->presence;
}

void askFileSystem(const std::string &path) {
    // Detached: the look may never return, and then it is what marks the file system stuck.
    std::thread([path] {
        const Location where = locate(path);
        if (!where.fs) return;  // stuck already, or nothing to look at
        FileSystem::Operation op(*where.fs);
        // What the file system holds: a share's client asks its server for that each time, where a
        // listing or a file's attributes may come from a cache.
        struct statvfs st;
        statvfs(parentOf(where.path).c_str(), &st);
    }).detach();
}

}  // namespace audio
