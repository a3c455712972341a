/*
 * Packs paths into large byte blocks. Folders and entries refer to their bytes by block number,
 * offset and length rather than by pointer, so blocks can be added, or handed from one list to
 * another, without touching what was stored before. Appending goes through store(), which fills
 * the block at tail_ and has reserve() start another when a piece would not fit whole.
 */
#include "PathList.h"

#include <algorithm>
#include <cstring>

PathList::PathList(const QByteArrayList &paths) {
    for (const QByteArray &p : paths) append(p);
}

QByteArray PathList::at(qsizetype i) const {
    const Entry &e = entries_[size_t(i)];
    const Piece &folder = folders_[e.folder];
    QByteArray path(qsizetype(folder.length + e.name.length), Qt::Uninitialized);
    std::memcpy(path.data(), data(folder), folder.length);
    std::memcpy(path.data() + folder.length, data(e.name), e.name.length);
    return path;
}

void PathList::reserve(qsizetype bytes) {
    // What is left of the old block stays unused when a new one is started; pieces already in it
    // remain valid, as the block itself is kept.
    if (!blocks_.empty() && capacity_ - used_ >= bytes) return;
    capacity_ = bytes;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size_t(capacity_)));
    tail_ = uint32_t(blocks_.size() - 1);
    used_ = 0;
}

PathList::Piece PathList::store(const char *bytes, qsizetype length) {
    // Even an empty piece gets a block here, so data() has a valid block to index. A piece longer
    // than kBlock gets a block of its own size.
    if (blocks_.empty() || capacity_ - used_ < length) reserve(std::max(kBlock, length));
    const Piece piece{tail_, uint32_t(used_), uint32_t(length)};
    if (length) std::memcpy(blocks_[tail_].get() + used_, bytes, size_t(length));
    used_ += length;
    return piece;
}

void PathList::append(const char *path, qsizetype length) {
    const char *slash = static_cast<const char *>(memrchr(path, '/', size_t(length)));
    // "/m/a.mp3" has its last slash at 2, so the folder is the 3 bytes "/m/" and the name "a.mp3".
    // Without a slash the folder is empty.
    const qsizetype folder = slash ? slash - path + 1 : 0;
    append(QByteArray::fromRawData(path, folder), path + folder, length - folder);
}

void PathList::append(const QByteArray &folder, const char *name, qsizetype length) {
    // Only the last folder is compared, which keeps this cheap: paths from a/, b/ and a/ again
    // store a/ twice.
    const bool same = !folders_.empty() && folders_.back().length == uint32_t(folder.size()) &&
                      std::memcmp(data(folders_.back()), folder.constData(), size_t(folder.size())) == 0;
    if (!same) folders_.push_back(store(folder.constData(), folder.size()));
    entries_.push_back(Entry{uint32_t(folders_.size() - 1), store(name, length)});
}

void PathList::append(PathList &&more) {
    if (more.isEmpty()) return more.clear();
    if (isEmpty()) {
        *this = std::move(more);
        more.clear();
        return;
    }
    // The blocks `more` has filled are taken as they are; what lies in the one it was filling is
    // copied, since a block mostly empty costs its whole size in address space. A large block filled to
    // the last byte (a big folder's finds, reserved to their size) is taken too; a small one costs less
    // copied than kept as an allocation of its own.
    const bool tailFull = more.used_ == more.capacity_ && more.capacity_ >= kBlock / 16;
    // The new number of each block taken over. The tail's slot stays 0 when that block is copied
    // instead, and take() does not read it then.
    std::vector<uint32_t> moved(more.blocks_.size());
    for (size_t b = 0; b < more.blocks_.size(); ++b) {
        if (b == more.tail_ && !tailFull) continue;
        moved[b] = uint32_t(blocks_.size());
        blocks_.push_back(std::move(more.blocks_[b]));
    }
    const auto take = [&](const Piece &p) {
        if (p.block == more.tail_ && !tailFull) return store(more.blocks_[p.block].get() + p.offset, p.length);
        return Piece{moved[p.block], p.offset, p.length};
    };
    // Folder indices of `more` shift by the folders already here: with 3 of them, its folder 0
    // becomes 3.
    const uint32_t firstFolder = uint32_t(folders_.size());
    for (const Piece &f : more.folders_) folders_.push_back(take(f));
    for (const Entry &e : more.entries_) entries_.push_back(Entry{firstFolder + e.folder, take(e.name)});
    more.clear();
}

void PathList::clear() {
    blocks_.clear();
    folders_.clear();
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
