// The playing file's cover picture as a file the desktop's media controls can show (MPRIS's
// mpris:artUrl takes an address, not bytes): written under the user's runtime folder, in a folder of
// the process's own that only the user can enter, one picture at a time, all of it removed at exit.
//
// Threads: used from the UI thread. The file is written and removed on a thread of the object's own, so
// the window never waits on a file system; ready() says, back on the UI thread, when it is in place.
#pragma once

#include "Tags.h"

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <memory>

class CoverFile : public QObject {
    Q_OBJECT
public:
    explicit CoverFile(QObject *parent = nullptr);
    // Removes the picture and the folder. A folder left by a player that could not (killed, crashed) is
    // removed by the next one, when it writes its first picture.
    ~CoverFile() override;

    // Puts the cover of `tags` (none when null or without one) in place of the picture before, for the
    // stream `key`. Only the latest call counts: a picture asked for earlier and not yet written never is.
    void show(quint64 key, std::shared_ptr<const audio::Tags> tags);
    // The stream whose picture is in place, and its file's address (empty when it has none).
    quint64 key() const { return key_; }
    QString url() const { return url_; }

signals:
    void ready();

private:
    struct Place;
    std::shared_ptr<Place> place_;  // the folder and the file, shared with the writing thread
    std::shared_ptr<CoverFile *> self_;  // what a finished job finds this object by, while it stands
    quint64 key_ = 0;
    QString url_;
    QThreadPool *writer_;  // one thread: pictures are replaced in the order asked
    static constexpr int kPatienceMs = 1000;
};
