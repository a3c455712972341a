#include "CoverFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// The folders of players that ended without clearing theirs (killed, or crashed): each is named for its
// process, and only one whose process is gone, and only its pictures, are removed.
void removeLeftBehind(const QString &runtime) {
    const QDir dir(runtime);
    static const QRegularExpression name(QStringLiteral("^qarvel-(\\d+)-[A-Za-z0-9]{6}$"));
    for (const QString &entry : dir.entryList({QStringLiteral("qarvel-*")}, QDir::Dirs | QDir::NoSymLinks)) {
        const QRegularExpressionMatch m = name.match(entry);
        bool ok = false;
        const pid_t pid = pid_t(m.captured(1).toLongLong(&ok));
        if (!m.hasMatch() || !ok || pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        QDir folder(dir.filePath(entry));
        for (const QString &picture : folder.entryList({QStringLiteral("cover-*")}, QDir::Files | QDir::NoSymLinks | QDir::Hidden))
            folder.remove(picture);
        dir.rmdir(entry);
    }
}

}  // namespace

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
            removeLeftBehind(runtime);
            // Named for this process, so that a later one knows it from one that is gone.
            std::string name = QFile::encodeName(runtime).toStdString() + "/qarvel-" +
                               std::to_string(::getpid()) + "-XXXXXX";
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

CoverFile::CoverFile(QObject *parent)
    : QObject(parent), place_(std::make_shared<Place>()), self_(std::make_shared<CoverFile *>(this)),
      writer_(new QThreadPool) {
    writer_->setMaxThreadCount(1);
}

// The picture and the folder go on the writer's thread too, after whatever it was doing; the window
// waits for that a moment at most, and leaves a writer stuck on its file system to the process's end.
CoverFile::~CoverFile() {
    place_->wanted.store(0);
    writer_->start([place = place_] {
        std::lock_guard<std::mutex> hold(place->lock);
        if (!place->file.empty()) ::unlink(place->file.c_str());
        if (!place->folder.empty()) ::rmdir(place->folder.c_str());
        place->file.clear();
    });
    if (writer_->waitForDone(kPatienceMs)) delete writer_;
}

void CoverFile::show(quint64 key, std::shared_ptr<const audio::Tags> tags) {
    place_->wanted.store(key);
    // The job never touches `this`, which may be gone when it ends: its result goes through the event
    // loop, to this object only if it still stands then.
    writer_->start([self = std::weak_ptr<CoverFile *>(self_), place = place_, key, tags = std::move(tags)] {
        if (place->wanted.load() != key) return;  // a later picture is on its way
        std::string path;
        {
            std::lock_guard<std::mutex> hold(place->lock);
            path = place->replace(key, tags.get());
        }
        const QString url =
            path.empty() ? QString()
                         : QString::fromUtf8(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path))).toEncoded());
        QCoreApplication *app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [self, key, url] {
                const std::shared_ptr<CoverFile *> alive = self.lock();
                if (!alive || (*alive)->place_->wanted.load() != key) return;
                (*alive)->key_ = key;
                (*alive)->url_ = url;
                emit (*alive)->ready();
            },
            Qt::QueuedConnection);
    });
}
