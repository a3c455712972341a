// The search for audio files below the program's folder, run on threads of its own while music plays.
//
// Order: each folder's own matching files first, in the order the system lists them, then its
// sub-folders depth-first in listing order. Hidden files (names starting with ".") are taken; hidden
// folders are not entered. Links to folders are followed, but a folder already being visited (a link
// cycle) is not entered again. Folders that cannot be listed are skipped silently.
//
// A folder whose listing does not answer within a second and a half (a share that stopped answering) is
// passed over and the search goes on after it; its stuck listing is left to a thread of its own. If it
// answers later, that folder's files and sub-folders join the end of what was found. Once
// kStuckPerDevice listings wait like that on one file system, its further folders wait while the file
// system itself is asked, on a thread of its own, whether it answers at all: where it does (only some
// folders hang, as on a cloud-storage mount fetching them), the search goes on with them; where it does
// not (a share whose server is gone), they wait, costing no further thread, and join the end once one
// of the stuck listings answers.
//
// Threads: the object belongs to one thread (the window's), which calls take() and stop(). `ready` is
// called on a scan thread whenever entries wait to be taken, at most once until take() takes them, and
// never after stop() has returned. Nothing here waits on a file system except the scan's own threads;
// the state they share with the owner is held under a mutex for a few instructions at a time.
#pragma once

#include "PathList.h"

#include <QByteArray>
#include <chrono>
#include <functional>
#include <memory>

// How a search goes; a test may change these.
struct LibraryScanOptions {
    // A listing that has not answered in this time is passed over.
    std::chrono::milliseconds listingPatience{1500};
    // Found entries are handed on at most this often after the first, which goes at once.
    std::chrono::milliseconds batchEvery{100};
    // Run on the scan's thread before each folder (ending in "/") is listed, and before each entry that
    // its listing could not tell (a link) is looked up: let a test hold one.
    std::function<void(const QByteArray &folder)> beforeListing = {};
    std::function<void(const QByteArray &entry)> beforeLookUp = {};
    // Asks whether the file system holding `folder` answers at all: by default, what it holds, which no
    // cache answers. May block for good on a share that stopped answering.
    std::function<void(const QByteArray &folder)> askFileSystem = {};
};

class LibraryScan {
public:
    using Options = LibraryScanOptions;
    static constexpr int kStuckPerDevice = 2;

    // Starts searching `dir` (ending with a path separator) at once.
    LibraryScan(const QByteArray &dir, std::function<void()> ready, Options options = {});
    // Stops the search; never waits for a listing.
    ~LibraryScan();
    LibraryScan(const LibraryScan &) = delete;
    LibraryScan &operator=(const LibraryScan &) = delete;

    // The entries found since the last take, in order.
    PathList take();
    // Whether the search is over: every folder listed, no listing still awaited, everything taken.
    bool finished() const;
    // Ends the search at once: nothing found afterwards is handed on, and `ready` is not called again.
    void stop();

    // The whole search, waited for on the calling thread: for a tree whose listings all answer.
    static PathList all(const QByteArray &dir, Options options = {});

private:
    struct State;
    std::shared_ptr<State> state_;
};
