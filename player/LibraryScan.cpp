#include "LibraryScan.h"

#include "Scan.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A folder as the system knows it, whatever path led there.
using FolderId = std::pair<dev_t, ino_t>;

// One folder's listing, read whole before anything below it is visited: the names packed in one
// buffer, each with its kind.
class Listing {
public:
    struct Entry {
        size_t name;  // offset into names_
        size_t length;
        bool folder;
        FolderId id;  // for folders: what the cycle guard compares
    };

    // False when the folder cannot be listed.
    bool read(const char *path, dev_t dev) {
        entries_.clear();
        names_.clear();
        const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool listed = readEntries(fd, dev);
        close(fd);
        return listed;
    }

    const std::vector<Entry> &entries() const { return entries_; }
    const char *name(const Entry &e) const { return names_.data() + e.name; }

private:
    void add(int fd, const char *name, unsigned char type, FolderId id) {
        if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) return;
        Entry entry{names_.size(), std::strlen(name), false, id};
        // A folder is looked at itself: a link by its target, which is how links to folders are followed,
        // and a share mounted here by the file system it is on, which the listing does not tell.
        struct stat st;
        if ((type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN) && fstatat(fd, name, &st, 0) == 0 &&
            S_ISDIR(st.st_mode))
            entry.folder = true, entry.id = {st.st_dev, st.st_ino};
        names_.append(name, entry.length + 1);
        entries_.push_back(entry);
    }

#ifdef __linux__
    // The listing straight from the kernel: the fewest system calls per folder, which is what a walk
    // over thousands of small folders costs.
    bool readEntries(int fd, dev_t dev) {
        alignas(dirent64) static thread_local char block[32768];
        for (;;) {
            const ssize_t got = getdents64(fd, block, sizeof block);
            if (got < 0) return false;
            if (got == 0) return true;
            for (ssize_t at = 0; at < got;) {
                const auto *e = reinterpret_cast<const dirent64 *>(block + at);
                add(fd, e->d_name, e->d_type, {dev, e->d_ino});
                at += e->d_reclen;
            }
        }
    }
#else
    bool readEntries(int fd, dev_t dev) {
        DIR *d = fdopendir(dup(fd));
        if (!d) return false;
        while (const dirent *e = readdir(d)) add(fd, e->d_name, e->d_type, {dev, e->d_ino});
        closedir(d);
        return true;
    }
#endif

    std::vector<Entry> entries_;
    std::string names_;
};

// The folders on the way down to one, for the cycle guard: shared by all the folders below it.
struct Ancestry {
    FolderId id;
    std::shared_ptr<const Ancestry> up;

    static bool holds(const Ancestry *chain, FolderId id) {
        for (; chain; chain = chain->up.get())
            if (chain->id == id) return true;
        return false;
    }
};

// A folder still to be searched.
struct Folder {
    QByteArray path;  // ends with "/"
    FolderId id;
    std::shared_ptr<const Ancestry> up;  // the folders above it
};

// A folder whose turn came late: one whose listing answered after it was passed over (listed), or one
// that waited behind stuck listings on its file system (not yet listed).
struct Late {
    Folder folder;
    bool listed = false;
    Listing listing;
};

}  // namespace

struct LibraryScan::State {
    Options options;
    std::function<void()> ready;

    std::mutex mutex;
    std::condition_variable changed;  // a late folder, a stuck listing answered, an idle walker, the stop
    // Guarded by mutex:
    bool stopped = false;
    int walker = 0;              // the walker that may go on; the others have been passed over
    bool idle = false;           // ... and it waits for late folders
    bool busy = false;           // ... and it has a folder in hand
    std::vector<Folder> stack;   // folders to search, the next one last
    std::deque<Late> late;       // folders whose turn comes after the whole walk
    std::map<dev_t, std::vector<Folder>> waiting;  // folders held behind a file system's stuck listings
    std::map<dev_t, int> stuckOn;                  // listings passed over and not yet answered
    int stuck = 0;
    Clock::time_point listingSince{};  // of the walker that may go on, while it lists; epoch when not
    dev_t listingDev = 0;
    PathList found;                    // found and not yet taken
    bool announced = false;            // `ready` was called and found not yet taken
    bool handedAny = false;
    Clock::time_point lastHanded{};

    // Tells the owner that entries wait, when it is time to. Under mutex.
    void announce(bool now) {
        if (stopped || announced || found.isEmpty()) return;
        const auto t = Clock::now();
        if (!now && handedAny && t - lastHanded < options.batchEvery) return;
        announced = handedAny = true;
        lastHanded = t;
        if (ready) ready();
    }

    // What a folder's listing gives: its own matching files, and its sub-folders to search, the first
    // one last. Made outside the mutex: a folder may hold a hundred thousand files.
    struct Finds {
        PathList files;
        std::vector<Folder> folders;
    };
    static Finds findsOf(const Folder &folder, const Listing &listing) {
        Finds finds;
        std::vector<std::pair<const char *, qsizetype>> files;
        qsizetype bytes = folder.path.size();
        for (const Listing::Entry &e : listing.entries())
            if (!e.folder && matchesAudioMask(listing.name(e), e.length)) {
                files.emplace_back(listing.name(e), qsizetype(e.length));
                bytes += files.back().second;
            }
        if (!files.empty()) finds.files.reserve(bytes);  // what the folder holds, not a whole block: most hold little
        for (const auto &[name, length] : files) finds.files.append(folder.path, name, length);
        auto chain = std::make_shared<const Ancestry>(Ancestry{folder.id, folder.up});
        for (const Listing::Entry &e : listing.entries()) {
            if (!e.folder || listing.name(e)[0] == '.' || Ancestry::holds(chain.get(), e.id)) continue;
            finds.folders.push_back(Folder{folder.path + listing.name(e) + '/', e.id, chain});
        }
        std::reverse(finds.folders.begin(), finds.folders.end());
        return finds;
    }
    // ... handed on. Under mutex.
    void take(Finds &&finds) {
        found.append(std::move(finds.files));
        for (Folder &f : finds.folders) stack.push_back(std::move(f));
    }
    // A folder whose file system has as many listings stuck as it may: it waits behind them. Under mutex.
    bool holdBack(Folder &folder) {
        if (stuckOn[folder.id.first] < kStuckPerDevice) return false;
        waiting[folder.id.first].push_back(std::move(folder));
        return true;
    }

    bool listing() const { return listingSince != Clock::time_point{}; }
    bool over() const { return stack.empty() && late.empty() && stuck == 0 && !busy; }

    static void walk(std::shared_ptr<State> self, int id);
    static void watch(std::shared_ptr<State> self);
};

// One walker: lists folder after folder until the walk is over or the scan stops, or until the watch
// passes it over because a listing did not answer; then it hands that listing on as a late one.
void LibraryScan::State::walk(std::shared_ptr<State> self, int id) {
    State &s = *self;
    Listing listing;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.stopped || s.walker != id) return;
        Folder folder;
        bool listed = false;
        if (!s.stack.empty()) {
            folder = std::move(s.stack.back());
            s.stack.pop_back();
            if (s.holdBack(folder)) continue;
        } else if (!s.late.empty()) {
            Late next = std::move(s.late.front());
            s.late.pop_front();
            folder = std::move(next.folder);
            listed = next.listed;
            if (listed) listing = std::move(next.listing);
            else if (s.holdBack(folder)) continue;
        } else {
            s.announce(true);
            if (s.over()) {
                s.changed.notify_all();
                return;
            }
            s.idle = true;
            s.changed.notify_all();
            s.changed.wait(lock);
            s.idle = false;
            s.changed.notify_all();  // the watch watches again
            continue;
        }
        s.busy = true;

        if (!listed) {
            // Everything that may block on the file system happens here, outside the lock, watched.
            const dev_t dev = folder.id.first;
            s.listingSince = Clock::now();
            s.listingDev = dev;
            lock.unlock();
            if (s.options.beforeListing) s.options.beforeListing(folder.path);
            struct stat st;
            listed = true;
            if (folder.id == FolderId{}) {  // the top: known by its path alone until now
                listed = stat(folder.path.constData(), &st) == 0;
                if (listed) folder.id = {st.st_dev, st.st_ino};
            }
            listed = listed && listing.read(folder.path.constData(), folder.id.first);
            lock.lock();
            if (s.walker != id) {  // passed over while it listed: its turn is at the end now
                --s.stuck;
                --s.stuckOn[dev];
                if (!s.stopped) {
                    if (listed) s.late.push_back(Late{std::move(folder), true, std::move(listing)});
                    // The file system answered: what waited behind it may be tried.
                    for (Folder &held : std::exchange(s.waiting[dev], {}))
                        s.late.push_back(Late{std::move(held), false, {}});
                }
                s.changed.notify_all();
                return;
            }
            s.listingSince = {};
        }
        if (listed && !s.stopped) {
            lock.unlock();
            Finds finds = findsOf(folder, listing);  // no file system is asked: nothing to watch
            lock.lock();
            if (!s.stopped) s.take(std::move(finds));
        }
        s.busy = false;
        s.announce(false);
    }
}

// Passes over a listing that has not answered in time: its walker is left to it, and a new walker goes
// on from the next folder. Also hands on what a slow walk has found by now. Sleeps while the walker
// waits for late folders, so that a listing stuck for good costs nothing while music plays.
void LibraryScan::State::watch(std::shared_ptr<State> self) {
    State &s = *self;
    std::unique_lock lock(s.mutex);
    const auto step = std::min<Clock::duration>(s.options.listingPatience / 4, s.options.batchEvery);
    while (!s.stopped && !s.over()) {
        if (s.idle) s.changed.wait(lock, [&] { return !s.idle || s.stopped || s.over(); });
        else s.changed.wait_for(lock, step);
        if (s.stopped) return;
        s.announce(false);
        if (s.listing() && Clock::now() - s.listingSince >= s.options.listingPatience) {
            ++s.stuck;
            ++s.stuckOn[s.listingDev];
            s.listingSince = {};
            s.busy = false;  // that folder is counted as stuck now
            std::thread(walk, self, ++s.walker).detach();
        }
    }
}

LibraryScan::LibraryScan(const QByteArray &dir, std::function<void()> ready, Options options)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->ready = std::move(ready);
    state_->stack.push_back(Folder{dir, {}, nullptr});  // looked at by the walker: it may not answer
    // Detached: a walker stuck in a listing may never come back, and nobody waits for it.
    std::thread(State::walk, state_, 0).detach();
    std::thread(State::watch, state_).detach();
}

LibraryScan::~LibraryScan() { stop(); }

PathList LibraryScan::take() {
    std::lock_guard lock(state_->mutex);
    state_->announced = false;
    return std::exchange(state_->found, {});
}

bool LibraryScan::finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->over() && state_->found.isEmpty();
}

void LibraryScan::stop() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->changed.notify_all();
}

PathList LibraryScan::all(const QByteArray &dir, Options options) {
    std::mutex mutex;
    std::condition_variable told;
    bool ready = false;
    PathList out;
    LibraryScan scan(dir, [&] {
        std::lock_guard lock(mutex);
        ready = true;
        told.notify_one();
    }, std::move(options));
    while (!scan.finished()) {
        std::unique_lock lock(mutex);
        told.wait_for(lock, std::chrono::milliseconds(20), [&] { return ready; });
        ready = false;
        lock.unlock();
        out.append(scan.take());  // moved, not copied
    }
    return out;
}
