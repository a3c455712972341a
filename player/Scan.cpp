#include "Scan.h"

#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A folder as the system knows it, whatever path led there.
using FolderId = std::pair<dev_t, ino_t>;

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; }

// Every mask of AudioMask is "*" followed by a literal: a name matches when it ends with the literal.
bool endsWith(const char *name, size_t length, const QByteArray &literal) {
    if (length < size_t(literal.size())) return false;
    const char *tail = name + length - size_t(literal.size());
    for (qsizetype i = 0; i < literal.size(); ++i)
        if (foldAscii(tail[i]) != foldAscii(literal[i])) return false;
    return true;
}

// One folder's listing, read whole before anything below it is visited: the names packed in one
// buffer, each with its kind. Kept per depth level, so a walk allocates only while its buffers grow.
class Listing {
public:
    struct Entry {
        size_t name;  // offset into names_
        bool folder;
        FolderId id;  // for folders: what the cycle guard compares
    };

    // A folder's id comes from the listing; a link is looked at through its target, which is how
    // links to folders are followed. False when the folder cannot be listed.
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
        Entry entry{names_.size(), type == DT_DIR, id};
        struct stat st;
        if ((type == DT_LNK || type == DT_UNKNOWN) && fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode))
            entry.folder = true, entry.id = {st.st_dev, st.st_ino};
        names_.append(name, std::strlen(name) + 1);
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

class Scanner {
public:
    Scanner(const QByteArray &dir, QByteArrayList &out) : out_(out), path_(dir) {}

    void visit(FolderId id, size_t depth) {
        for (const FolderId &open : visiting_)
            if (open == id) return;
        if (levels_.size() <= depth) levels_.resize(depth + 1);
        Listing &listing = levels_[depth];
        if (!listing.read(path_.constData(), id.first)) return;
        visiting_.push_back(id);
        for (const Listing::Entry &e : listing.entries())
            if (!e.folder && matchesAudioMask(listing.name(e))) out_.append(path_ + listing.name(e));
        for (const Listing::Entry &e : listing.entries()) {
            if (!e.folder || listing.name(e)[0] == '.') continue;
            const qsizetype length = path_.size();
            path_.append(listing.name(e)).append('/');
            visit(e.id, depth + 1);
            path_.truncate(length);
        }
        visiting_.pop_back();
    }

private:
    QByteArrayList &out_;
    QByteArray path_;                 // the folder being visited, ending with "/"
    std::vector<FolderId> visiting_;  // folders on the current path: a link back to one is a cycle
    std::deque<Listing> levels_;      // one per depth; a deque keeps them in place as it grows
};

}  // namespace

bool matchesAudioMask(const char *name) {
    static const QByteArrayList literals = [] {
        QByteArrayList out = QByteArray(AudioMask).split(';');
        for (QByteArray &mask : out) mask.remove(0, 1);  // the leading "*"
        return out;
    }();
    const size_t length = std::strlen(name);
    for (const QByteArray &literal : literals)
        if (endsWith(name, length, literal)) return true;
    return false;
}

void scanAudioFiles(const QByteArray &dir, QByteArrayList &out) {
    struct stat st;
    if (stat(dir.constData(), &st) == 0) Scanner(dir, out).visit({st.st_dev, st.st_ino}, 0);
}
