// A list of paths packed for size: each folder's path is kept once, and each entry is its folder and
// its name, the bytes of all of them one after another in large blocks. A library of a million files
// costs the bytes of its names, sixteen more each, and its folders' paths once, with no allocation
// per path, which is what the start-up search's speed on such a library comes down to.
//
// Paths are raw bytes, as the file system gave them. Not thread-safe: one thread at a time.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class PathList {
public:
    PathList() = default;
    PathList(const QByteArrayList &paths);  // NOLINT: a list of paths is one
    // Moved, never copied: a copy of a library's list is a mistake, not a cost.
    PathList(PathList &&) = default;
    PathList &operator=(PathList &&) = default;
    PathList(const PathList &) = delete;
    PathList &operator=(const PathList &) = delete;

    qsizetype size() const { return qsizetype(entries_.size()); }
    bool isEmpty() const { return entries_.empty(); }
    // The path at `i`, 0 <= i < size(): a copy.
    QByteArray at(qsizetype i) const;

    void append(const char *path, qsizetype length);
    void append(const QByteArray &path) { append(path.constData(), path.size()); }
    // `folder` followed by `name`, as one path. Paths of one folder appended one after another share
    // the folder's bytes.
    void append(const QByteArray &folder, const char *name, qsizetype length);
    // Every path of `more`, after this list's own; `more` is left empty.
    void append(PathList &&more);
    void clear();
    // Room for `bytes` more bytes of folders and names in one piece, made to that size if there is not.
    void reserve(qsizetype bytes);

    bool operator==(const QByteArrayList &paths) const;
    QByteArrayList toList() const;

private:
    static constexpr qsizetype kBlock = 1 << 20;

    // Bytes lying whole in one block.
    struct Piece {
        uint32_t block, offset, length;
    };
    struct Entry {
        uint32_t folder;  // index into folders_
        Piece name;
    };
    Piece store(const char *bytes, qsizetype length);  // copied into the block being filled
    const char *data(const Piece &p) const { return blocks_[p.block].get() + p.offset; }

    std::vector<std::unique_ptr<char[]>> blocks_;
    uint32_t tail_ = 0;                            // the block being filled
    qsizetype used_ = 0, capacity_ = 0;            // of that block
    std::deque<Piece> folders_;
    // In chunks rather than one array: a growing array of a million entries would be moved whole, into
    // memory the system must first hand over, each time it outgrew itself.
    std::deque<Entry> entries_;
};
