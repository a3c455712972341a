#include "CoverFile.h"

#include <QFile>
#include <QStandardPaths>
#include <QUrl>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

struct CoverFile::Place {
    std::mutex lock;
    std::string folder;        // made at the first picture
    std::string file;          // the picture in place, empty for none
    std::atomic<quint64> wanted{0};

    // Removes the picture in place; with a cover, writes it and says where. Under lock.
    std::string replace(quint64 key, const audio::Tags *tags) {
        if (!file.empty()) ::unlink(file.c_str());
        file.clear();
        if (!tags || tags->cover.empty()) return {};
        if (folder.empty()) {
            const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
            if (runtime.isEmpty()) return {};
            std::string name = QFile::encodeName(runtime).toStdString() + "/qarvel-XXXXXX";
            if (!::mkdtemp(name.data())) return {};  // made 0700
            folder = name;
        }
        // A name of its own for each stream, so that a desktop that keeps pictures by their address
        // shows the new one; never through a link, never over a file that is there.
        const std::string path = folder + "/cover-" + std::to_string(key) + "." + tags->coverType;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return {};
        const char *p = tags->cover.data();
        size_t left = tags->cover.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n, left -= size_t(n);
        }
        if (::close(fd) != 0 || left > 0) {
            ::unlink(path.c_str());
            return {};
        }
        file = path;
        return path;
    }
};

CoverFile::CoverFile(QObject *parent) : QObject(parent), place_(std::make_shared<Place>()) {
    writer_.setMaxThreadCount(1);
}

CoverFile::~CoverFile() {
    writer_.waitForDone();
    std::lock_guard<std::mutex> hold(place_->lock);
    if (!place_->file.empty()) ::unlink(place_->file.c_str());
    if (!place_->folder.empty()) ::rmdir(place_->folder.c_str());
}

void CoverFile::show(quint64 key, std::shared_ptr<const audio::Tags> tags) {
    place_->wanted.store(key);
    // The destructor waits for the writer, so `this` outlives every job; a result still queued when it
    // goes is dropped with it.
    writer_.start([this, place = place_, key, tags = std::move(tags)] {
        if (place->wanted.load() != key) return;  // a later picture is on its way
        std::string path;
        {
            std::lock_guard<std::mutex> hold(place->lock);
            path = place->replace(key, tags.get());
        }
        const QString url =
            path.empty() ? QString()
                         : QString::fromUtf8(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path))).toEncoded());
        QMetaObject::invokeMethod(
            this,
            [this, key, url] {
                if (place_->wanted.load() != key) return;
                key_ = key;
                url_ = url;
                emit ready();
            },
            Qt::QueuedConnection);
    });
}
