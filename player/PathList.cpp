#include "PathList.h"

#include <algorithm>
#include <cstring>

PathList::PathList(const QByteArrayList &paths) {
    for (const QByteArray &p : paths) append(p);
}

QByteArray PathList::at(qsizetype i) const {
    const Entry &e = entries_[size_t(i)];
    return QByteArray(blocks_[e.block].get() + e.offset, qsizetype(e.length));
}

char *PathList::room(qsizetype length) {
    if (blocks_.empty() || capacity_ - used_ < length) {
        capacity_ = std::max(kBlock, length);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size_t(capacity_)));
        used_ = 0;
    }
    char *at = blocks_.back().get() + used_;
    entries_.push_back(Entry{uint32_t(blocks_.size() - 1), uint32_t(used_), uint32_t(length)});
    used_ += length;
    return at;
}

void PathList::append(const char *path, qsizetype length) { std::memcpy(room(length), path, size_t(length)); }

void PathList::append(const QByteArray &folder, const char *name, qsizetype length) {
    char *at = room(folder.size() + length);
    std::memcpy(at, folder.constData(), size_t(folder.size()));
    std::memcpy(at + folder.size(), name, size_t(length));
}

void PathList::append(PathList &&more) {
    if (isEmpty()) {
        *this = std::move(more);
    } else {
        // Copied into our blocks: a batch's own blocks are mostly empty.
        entries_.reserve(entries_.size() + more.entries_.size());
        for (const Entry &e : more.entries_) append(more.blocks_[e.block].get() + e.offset, qsizetype(e.length));
    }
    more.clear();
}

void PathList::clear() {
    blocks_.clear();
    entries_.clear();
    used_ = capacity_ = 0;
}

bool PathList::operator==(const QByteArrayList &paths) const {
    if (paths.size() != size()) return false;
    for (qsizetype i = 0; i < size(); ++i)
        if (at(i) != paths[i]) return false;
    return true;
}

QByteArrayList PathList::toList() const {
    QByteArrayList out;
    out.reserve(size());
    for (qsizetype i = 0; i < size(); ++i) out.append(at(i));
    return out;
}
