// A start-up search made to wait: chosen folders' listings, look-ups of links, or questions whether the
// file system of a folder answers, are held back until the test lets them go.
#pragma once

#include "LibraryScan.h"

#include <QByteArray>
#include <QByteArrayList>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

// Listings that a test holds: the search's thread waits in its hook until the folder is let go. A held
// listing is passed over after `patience`, as one that does not answer.
class HeldListings {
public:
    explicit HeldListings(std::set<QByteArray> held, std::chrono::milliseconds patience = std::chrono::milliseconds(100))
        : held_(std::move(held)), patience_(patience) {}
    // No search thread stays behind in the hook of a test that is over.
    ~HeldListings() { letGoAll(); }
    LibraryScanOptions options() {
        LibraryScanOptions o;
        o.listingPatience = patience_;
        o.batchEvery = std::chrono::milliseconds(10);
        o.beforeListing = o.beforeLookUp = o.askFileSystem = [this](const QByteArray &folder) {
            std::unique_lock lock(mutex_);
            asked_.push_back(folder);
            ++inside_;
            changed_.wait(lock, [&] { return !held_.count(folder); });
            --inside_;
            changed_.notify_all();
        };
        return o;
    }
    void letGo(const QByteArray &folder) {
        std::lock_guard lock(mutex_);
        held_.erase(folder);
        changed_.notify_all();
    }
    // Lets every listing go, and waits until the search has left the hook.
    void letGoAll() {
        std::unique_lock lock(mutex_);
        held_.clear();
        changed_.notify_all();
        changed_.wait(lock, [&] { return inside_ == 0; });
    }
    QByteArrayList asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<QByteArray> held_;
    const std::chrono::milliseconds patience_;
    QByteArrayList asked_;
    int inside_ = 0;
};
