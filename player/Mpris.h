// The desktop's media controls: the player as an MPRIS 2 service on the session bus
// (org.mpris.MediaPlayer2.qarvel, object /org/mpris/MediaPlayer2). The keyboard's media keys, the lock
// screen, the panel's media widget, KDE Connect and playerctl all reach the player through it.
//
// Every command does exactly what the window's own control for it does (the play/pause, stop, next and
// previous buttons, a release on the slider, "打开" with a file, the tray's "打开" and "退出"), so the
// window shows the same whichever way a command came. Without a session bus, or with the name taken
// by another program, the player runs as before and says nothing.
//
// Threads: the UI thread only; QtDBus delivers calls through the event loop.
#pragma once

#include "CoverFile.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

class TForm1;

class Mpris : public QObject {
    Q_OBJECT
public:
    explicit Mpris(TForm1 &form, QObject *parent = nullptr);
    ~Mpris() override;

    // The bus name taken, empty when there is none.
    QString serviceName() const { return service_; }

    // What the properties say now, as the service reports them.
    QString playbackStatus() const;
    QVariantMap metadata() const;
    qlonglong position() const;  // microseconds
    bool canPlay() const;
    bool canSeek() const;

    // The commands.
    void PlayPause();
    void Play();
    void Pause();
    void Stop();
    void Next();
    void Previous();
    void Seek(qlonglong offset);
    void SetPosition(const QString &trackId, qlonglong position);
    void OpenUri(const QString &uri);
    void Raise();
    void Quit();

private:
    void changed();
    void seeked();
    QString trackId() const;

    TForm1 &form_;
    QString service_;
    QVariantMap reported_;  // the player properties last told to the bus
    CoverFile cover_;       // the playing file's picture, for mpris:artUrl
    quint64 coverAsked_ = 0;  // the stream cover_ was last asked for
};
