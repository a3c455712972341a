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

void PathList::reserve(qsizetype bytes) {
    if (!blocks_.empty() && capacity_ - used_ >= bytes) return;
    capacity_ = bytes;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size_t(capacity_)));
    tail_ = uint32_t(blocks_.size() - 1);
    used_ = 0;
}

char *PathList::room(qsizetype length) {
    if (blocks_.empty() || capacity_ - used_ < length) reserve(std::max(kBlock, length));
    char *at = blocks_[tail_].get() + used_;
    entries_.push_back(Entry{tail_, uint32_t(used_), uint32_t(length)});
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
    if (more.isEmpty()) return more.clear();
    if (isEmpty()) {
        *this = std::move(more);
        more.clear();
        return;
    }
    // The blocks `more` has filled are taken as they are; the paths in the one it was filling are
    // copied, since a block mostly empty costs its whole size in address space.
    std::vector<uint32_t> moved(more.blocks_.size());
    for (size_t b = 0; b < more.blocks_.size(); ++b) {
        if (b == more.tail_) continue;
        moved[b] = uint32_t(blocks_.size());
        blocks_.push_back(std::move(more.blocks_[b]));
    }
    for (const Entry &e : more.entries_) {
        if (e.block == more.tail_) append(more.blocks_[e.block].get() + e.offset, qsizetype(e.length));
        else entries_.push_back(Entry{moved[e.block], e.offset, e.length});
    }
    more.clear();
}

void PathList::clear() {
    blocks_.clear();
    entries_.clear();
    used_ = capacity_ = 0;
    tail_ = 0;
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
