#include "Scan.h"

#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; }

// "*" matches any run of characters, dots included; every other character matches one character,
// ASCII letters without regard to case. Backtracks to the last "*" only, which suffices for globs.
bool wildcardMatch(const char *pattern, const char *name) {
    const char *star = nullptr, *resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern && foldAscii(*pattern) == foldAscii(*name)) {
            ++pattern, ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == 0;
}

struct Entry {
    QByteArray name;
    bool folder;
};

// Whether an entry is a folder, by the listing's type where it says, else by the link's target.
bool isFolder(const QByteArray &path, unsigned char type) {
    if (type == DT_DIR) return true;
    if (type != DT_LNK && type != DT_UNKNOWN) return false;
    struct stat st;
    return stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One listing of `dir`, read once and then passed over twice; false when it cannot be listed.
bool list(const QByteArray &dir, std::vector<Entry> &entries, std::pair<dev_t, ino_t> &id) {
    DIR *d = opendir(dir.constData());
    if (!d) return false;
    struct stat st;
    if (fstat(dirfd(d), &st) == 0) id = {st.st_dev, st.st_ino};
    while (const dirent *e = readdir(d)) {
        QByteArray name(e->d_name);
        if (name == "." || name == "..") continue;
        entries.push_back({name, isFolder(dir + name, e->d_type)});
    }
    closedir(d);
    return true;
}

class Scanner {
public:
    explicit Scanner(QByteArrayList &out) : out_(out) {}

    void visit(const QByteArray &dir) {
        std::vector<Entry> entries;
        std::pair<dev_t, ino_t> id{};
        if (!list(dir, entries, id) || !visiting_.insert(id).second) return;
        for (const Entry &e : entries)
            if (!e.folder && matchesAudioMask(e.name)) out_.append(dir + e.name);
        for (const Entry &e : entries)
            if (e.folder && !e.name.startsWith('.')) visit(dir + e.name + '/');
        visiting_.erase(id);
    }

private:
    QByteArrayList &out_;
    std::set<std::pair<dev_t, ino_t>> visiting_;  // folders on the current path: a link back is a cycle
};

}  // namespace

bool matchesAudioMask(const QByteArray &name) {
    static const QByteArrayList masks = QByteArray(AudioMask).split(';');
    for (const QByteArray &mask : masks)
        if (wildcardMatch(mask.constData(), name.constData())) return true;
    return false;
}

void scanAudioFiles(const QByteArray &dir, QByteArrayList &out) { Scanner(out).visit(dir); }
