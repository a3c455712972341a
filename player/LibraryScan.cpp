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
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A walker gives way to the start-up and to the music: on a machine of two cores, a walk over a
// million entries would otherwise take a core that the window and the first sound wait for. It still
// has every core nobody else wants.
void giveWay() {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "qarvel-search");
    setpriority(PRIO_PROCESS, gettid(), 10);
#endif
}

// A folder as the system knows it, whatever path led there.
using FolderId = std::pair<dev_t, ino_t>;

// One folder's listing, read whole before anything below it is visited: the names packed in one
// buffer, each with its kind as the listing tells it. A folder's own entries are known from the listing
// alone; an entry it cannot tell (a link, or a file system that gives no kinds) is looked at apart
// (lookUp), since what a link leads to may be a share that does not answer.
class Listing {
public:
    struct Entry {
        size_t name;  // offset into names_
        size_t length;
        bool folder;
        bool unsure;  // to be looked up before its kind is known
        FolderId id;  // for folders: what the cycle guard compares
    };

    Listing() = default;
    ~Listing() { closeFolder(); }
    Listing(const Listing &) = delete;
    Listing &operator=(const Listing &) = delete;

    // False when the folder cannot be listed. `id` receives the folder's own identity.
    bool read(const char *path, FolderId *id) {
        entries_.clear();
        names_.clear();
        closeFolder();
        fd_ = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
        // The folder's own file system, which its entries lie on (a share mounted below the top is
        // not on the top's), and its identity for the cycle guard.
        *id = {st.st_dev, st.st_ino};
        return readEntries(st.st_dev);
    }

    // Looks at an entry the listing could not tell: a link by its target, which is how links to
    // folders are followed. May block for good on a share that stopped answering. False when the entry
    // leads nowhere.
    bool lookUp(size_t index, struct stat *st) const { return fstatat(fd_, name(entries_[index]), st, 0) == 0; }
    void settle(size_t index, const struct stat &st, bool found) {
        Entry &e = entries_[index];
        e.unsure = false;
        e.folder = found && S_ISDIR(st.st_mode);
        if (e.folder) e.id = {st.st_dev, st.st_ino};
    }

    const std::vector<Entry> &entries() const { return entries_; }
    const char *name(const Entry &e) const { return names_.data() + e.name; }

private:
    void closeFolder() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    void add(const char *name, unsigned char type, FolderId id) {
        if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) return;
        Entry entry{names_.size(), std::strlen(name), type == DT_DIR, type == DT_LNK || type == DT_UNKNOWN, id};
        names_.append(name, entry.length + 1);
        entries_.push_back(entry);
    }

#ifdef __linux__
    // The listing straight from the kernel: the fewest system calls per folder, which is what a walk
    // over thousands of small folders costs.
    bool readEntries(dev_t dev) {
        alignas(dirent64) static thread_local char block[32768];
        for (;;) {
            const ssize_t got = getdents64(fd_, block, sizeof block);
            if (got < 0) return false;
            if (got == 0) return true;
            for (ssize_t at = 0; at < got;) {
                const auto *e = reinterpret_cast<const dirent64 *>(block + at);
                add(e->d_name, e->d_type, {dev, e->d_ino});
                at += e->d_reclen;
            }
        }
    }
#else
    bool readEntries(dev_t dev) {
        DIR *d = fdopendir(dup(fd_));
        if (!d) return false;
        while (const dirent *e = readdir(d)) add(e->d_name, e->d_type, {dev, e->d_ino});
        closedir(d);
        return true;
    }
#endif

    int fd_ = -1;  // the folder, open while its entries may be looked up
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

// A folder in hand: listed or not yet, and how far its entries have been looked up.
struct Progress {
    Folder folder;
    std::shared_ptr<Listing> listing;  // null until listed
    size_t next = 0;                   // the first entry not yet looked up, where any need it
    size_t handed = 0;                 // the entries before this have had their files handed on
};

// A folder whose turn came late: one whose listing answered after it was passed over (listed), or one
// that waited behind stuck listings on its file system (not yet listed).
using Late = Progress;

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
    enum class Answers { Unknown, Asked, Yes };    // whether the file system itself answers, asked
    std::map<dev_t, Answers> answers;              // since its latest listing was passed over
    int stuck = 0;
    Clock::time_point listingSince{};  // of the walker that may go on, while it lists or looks up an
    dev_t listingDev = 0;              // entry; epoch when not
    std::optional<Progress> current;   // the folder that walker has in hand
    std::optional<Progress> resume;    // ... to be gone on with by the next walker, after it was passed over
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
    static Finds findsOf(const Progress &p, size_t end, bool folders) {
        const Folder &folder = p.folder;
        const Listing &listing = *p.listing;
        Finds finds;
        std::vector<std::pair<const char *, qsizetype>> files;
        qsizetype bytes = folder.path.size();
        for (size_t i = p.handed; i < end; ++i)
            if (const Listing::Entry &e = listing.entries()[i]; !e.folder && matchesAudioMask(listing.name(e), e.length)) {
                files.emplace_back(listing.name(e), qsizetype(e.length));
                bytes += files.back().second;
            }
        if (!files.empty()) finds.files.reserve(bytes);  // what the folder holds, not a whole block: most hold little
        for (const auto &[name, length] : files) finds.files.append(folder.path, name, length);
        if (!folders) return finds;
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
    bool holdBack(const std::shared_ptr<State> &self, Folder &folder) {
        const dev_t dev = folder.id.first;
        if (stuckOn[dev] < kStuckPerDevice || answers[dev] == Answers::Yes) return false;
        waiting[dev].push_back(std::move(folder));
        if (answers[dev] == Answers::Unknown) ask(self, dev, waiting[dev].front().path);
        return true;
    }
    static void ask(const std::shared_ptr<State> &self, dev_t dev, const QByteArray &folder);

    bool listing() const { return listingSince != Clock::time_point{}; }
    bool over() const { return stack.empty() && late.empty() && stuck == 0 && !busy && !resume; }
    void answered(dev_t dev);

    static void walk(std::shared_ptr<State> self, int id);
    static bool lookUpAll(const std::shared_ptr<State> &self, int id, Progress &p, std::unique_lock<std::mutex> &lock);
    static void watch(std::shared_ptr<State> self);
};

// One walker: lists folder after folder and looks up the entries a listing could not tell, until the
// walk is over or the scan stops, or until the watch passes it over because a listing or a look-up did
// not answer. Then, when that answers, it hands on what it got as a late find.
void LibraryScan::State::walk(std::shared_ptr<State> self, int id) {
    giveWay();
    State &s = *self;
    std::shared_ptr<Listing> spare;  // reused while nobody else holds it
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.stopped || s.walker != id) return;
        Progress p;
        if (s.resume) {
            p = std::move(*s.resume);
            s.resume.reset();
        } else if (!s.stack.empty()) {
            p.folder = std::move(s.stack.back());
            s.stack.pop_back();
            if (s.holdBack(self, p.folder)) continue;
        } else if (!s.late.empty()) {
            p = std::move(s.late.front());
            s.late.pop_front();
            if (!p.listing && s.holdBack(self, p.folder)) continue;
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

        // Everything that may block on the file system happens outside the lock, watched.
        const dev_t dev = p.folder.id.first;
        if (!p.listing) {
            s.current = Progress{p.folder, nullptr, 0};
            s.listingSince = Clock::now();
            s.listingDev = dev;
            lock.unlock();
            if (s.options.beforeListing) s.options.beforeListing(p.folder.path);
            if (!spare || spare.use_count() > 1) spare = std::make_shared<Listing>();
            FolderId own;
            const bool listed = spare->read(p.folder.path.constData(), &own);
            lock.lock();
            if (s.walker != id) {  // passed over while it listed: its turn is at the end now
                if (listed && !s.stopped) s.late.push_back(Progress{std::move(p.folder), std::move(spare), 0});
                s.answered(dev);
                s.changed.notify_all();
                return;
            }
            s.listingSince = {};
            if (!listed) {
                s.current.reset();
                s.busy = false;
                continue;
            }
            p.folder.id = own;
            p.listing = spare;
        }
        if (!lookUpAll(self, id, p, lock)) return;
        s.current.reset();
        if (!s.stopped) {
            lock.unlock();
            Finds finds = findsOf(p, p.listing->entries().size(), true);  // no file system is asked
            lock.lock();
            if (!s.stopped) s.take(std::move(finds));
        }
        s.busy = false;
        s.announce(false);
    }
}

// Looks up, in order, the entries of the folder in hand that its listing could not tell. Under the
// lock, which it lets go around each look-up. False when the walker was passed over meanwhile: then
// the entry it was looking at is handed on as a late find, if it answered, and the walker is done.
bool LibraryScan::State::lookUpAll(const std::shared_ptr<State> &self, int id, Progress &p,
                                   std::unique_lock<std::mutex> &lock) {
    State &s = *self;
    const auto &entries = p.listing->entries();
    const dev_t dev = p.folder.id.first;
    for (; p.next < entries.size(); ++p.next) {
        if (!entries[p.next].unsure) continue;
        if (s.stopped) return true;
        if (p.handed < p.next) {
            // The folder's files before the entry are on their way while it is looked up: a link to a
            // share that is gone holds back none of them.
            lock.unlock();
            Finds finds = findsOf(p, p.next, false);
            lock.lock();
            if (s.stopped) return true;
            s.take(std::move(finds));
            s.announce(true);
            p.handed = p.next;
        }
        s.current = p;  // a new walker goes on from the next entry if this one does not answer
        s.listingSince = Clock::now();
        s.listingDev = dev;
        const QByteArray path = p.folder.path + p.listing->name(entries[p.next]);
        lock.unlock();
        if (s.options.beforeLookUp) s.options.beforeLookUp(path);
        struct stat st;
        const bool found = p.listing->lookUp(p.next, &st);
        lock.lock();
        if (s.walker != id) {  // passed over: what it leads to joins the end
            if (found && !s.stopped) {
                if (S_ISDIR(st.st_mode)) {
                    auto chain = std::make_shared<const Ancestry>(Ancestry{p.folder.id, p.folder.up});
                    if (p.listing->name(entries[p.next])[0] != '.' && !Ancestry::holds(chain.get(), {st.st_dev, st.st_ino}))
                        s.late.push_back(Progress{Folder{path + '/', {st.st_dev, st.st_ino}, chain}, nullptr, 0});
                } else if (matchesAudioMask(path.constData() + p.folder.path.size(), entries[p.next].length)) {
                    s.found.append(path);
                    s.announce(false);
                }
            }
            s.answered(dev);
            s.changed.notify_all();
            return false;
        }
        s.listingSince = {};
        p.listing->settle(p.next, st, found);
    }
    return true;
}

// A listing or look-up that was passed over has answered: the file system it waited on answers, and
// what waited behind it may be tried. Under mutex.
void LibraryScan::State::answered(dev_t dev) {
    --stuck;
    --stuckOn[dev];
    if (stopped) return;
    for (Folder &held : std::exchange(waiting[dev], {})) late.push_back(Progress{std::move(held), nullptr, 0});
}

// Asks whether the file system answers, on a thread of its own that a dead share may keep for good:
// once it answers, the folders held behind its stuck listings are searched, in their order.
void LibraryScan::State::ask(const std::shared_ptr<State> &self, dev_t dev, const QByteArray &folder) {
    self->answers[dev] = Answers::Asked;
    std::thread([self, dev, folder] {
        if (self->options.askFileSystem) {
            self->options.askFileSystem(folder);
        } else {
            struct statvfs st;
            statvfs(folder.constData(), &st);
        }
        State &s = *self;
        std::lock_guard lock(s.mutex);
        s.answers[dev] = Answers::Yes;
        if (s.stopped) return;
        std::vector<Folder> held = std::exchange(s.waiting[dev], {});
        for (auto f = held.rbegin(); f != held.rend(); ++f) s.stack.push_back(std::move(*f));
        s.changed.notify_all();
    }).detach();
}

// Passes over a listing or look-up that has not answered in time: its walker is left to it, and a new
// walker goes on from the next folder, or from the next entry of the folder it was looking up. Also
// hands on what a slow walk has found by now. Sleeps while the walker waits for late folders, so that a
// listing stuck for good costs nothing while music plays.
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
            s.answers[s.listingDev] = Answers::Unknown;
            s.listingSince = {};
            // The folder in hand: lost with its listing, or gone on with after the entry looked up.
            if (s.current && s.current->listing) {
                s.resume = std::move(s.current);
                ++s.resume->next;
            } else {
                s.busy = false;  // that folder is counted as stuck now
            }
            s.current.reset();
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
