#include "Scan.h"

#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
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

// "*" followed by a literal, like every mask of AudioMask: the name must end with that literal.
bool suffixMatch(const char *literal, size_t literalLength, const char *name) {
    size_t length = std::strlen(name);
    if (length < literalLength) return false;
    const char *tail = name + length - literalLength;
    for (size_t i = 0; i < literalLength; ++i)
        if (foldAscii(tail[i]) != foldAscii(literal[i])) return false;
    return true;
}

bool matches(const char *mask, const char *name) {
    if (mask[0] == '*' && !std::strchr(mask + 1, '*')) return suffixMatch(mask + 1, std::strlen(mask + 1), name);
    return wildcardMatch(mask, name);
}

struct Entry {
    std::string name;  // short names stay inside the string: no allocation per entry
    bool folder;
};

// Whether an entry is a folder, by the listing's type where it says, else by the link's target.
bool isFolder(const QByteArray &dir, const char *name, unsigned char type) {
    if (type == DT_DIR) return true;
    if (type != DT_LNK && type != DT_UNKNOWN) return false;
    struct stat st;
    return stat((dir + name).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One listing of `dir`, read once and then passed over twice; false when it cannot be listed.
bool list(const QByteArray &dir, std::vector<Entry> &entries, std::pair<dev_t, ino_t> &id) {
    DIR *d = opendir(dir.constData());
    if (!d) return false;
    struct stat st;
    if (fstat(dirfd(d), &st) == 0) id = {st.st_dev, st.st_ino};
    while (const dirent *e = readdir(d)) {
        const char *name = e->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        entries.push_back({name, isFolder(dir, name, e->d_type)});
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
            if (!e.folder && matchesAudioMask(e.name.c_str())) out_.append(dir + e.name.c_str());
        for (const Entry &e : entries)
            if (e.folder && e.name[0] != '.') visit(dir + e.name.c_str() + '/');
        visiting_.erase(id);
    }

private:
    QByteArrayList &out_;
    std::set<std::pair<dev_t, ino_t>> visiting_;  // folders on the current path: a link back is a cycle
};

}  // namespace

bool matchesAudioMask(const char *name) {
    static const QByteArrayList masks = QByteArray(AudioMask).split(';');
    for (const QByteArray &mask : masks)
        if (matches(mask.constData(), name)) return true;
    return false;
}

void scanAudioFiles(const QByteArray &dir, QByteArrayList &out) { Scanner(out).visit(dir); }
