/*
 * Puts the player on the session bus. Two adaptors, children of the Mpris object, are exported at
 * one object path; their slots and changing properties go through Mpris, which reads or drives the
 * form. News travels the other way: the form's PlaybackChanged and the cover's ready run
 * changed(), which compares a fresh snapshot with reported_ and sends only the differences. Jumps
 * in position have a signal of their own, Seeked. service_ stays empty when no bus name was won,
 * and the form is then not listened to.
 */
#include "Mpris.h"

#include "PlaylistModel.h"
#include "Program.h"
#include "Unit1.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QUrl>
#include <cmath>
#include <limits>

namespace {

const QString kPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kService = QStringLiteral("org.mpris.MediaPlayer2.qarvel");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
// MPRIS's own path for "no track": an object path may not be empty on D-Bus, so the track id needs
// a value even with nothing loaded.
const QString kNoTrack = QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack");

}  // namespace

// org.mpris.MediaPlayer2: the application.
class MprisRoot : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ yes)
    Q_PROPERTY(bool CanRaise READ yes)
    Q_PROPERTY(bool HasTrackList READ no)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QStringList SupportedUriSchemes READ uriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ mimeTypes)
public:
    explicit MprisRoot(Mpris *mpris) : QDBusAbstractAdaptor(mpris), mpris_(mpris) {}
    bool yes() const { return true; }
    bool no() const { return false; }
    QString identity() const { return QStringLiteral(QARVEL_NAME); }
    QStringList uriSchemes() const { return {QStringLiteral("file")}; }
    QStringList mimeTypes() const {
        return {"audio/mpeg", "audio/flac", "audio/x-ape", "audio/x-wav", "audio/wav", "audio/x-ms-wma"};
    }

public slots:
    void Raise() { mpris_->Raise(); }
    void Quit() { mpris_->Quit(); }

private:
    Mpris *mpris_;
};

// org.mpris.MediaPlayer2.Player: playback.
class MprisPlayer : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ one)
    Q_PROPERTY(double MinimumRate READ one)
    Q_PROPERTY(double MaximumRate READ one)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ one)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ canPlay)
    Q_PROPERTY(bool CanGoPrevious READ canPlay)
    Q_PROPERTY(bool CanPlay READ canPlay)
    Q_PROPERTY(bool CanPause READ canPlay)
    Q_PROPERTY(bool CanSeek READ canSeek)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit MprisPlayer(Mpris *mpris) : QDBusAbstractAdaptor(mpris), mpris_(mpris) {}
    QString playbackStatus() const { return mpris_->playbackStatus(); }
    // Serves Rate, both its bounds and Volume. None of them has a WRITE accessor, so clients can
    // read them but not set them.
    double one() const { return 1.0; }
    QVariantMap metadata() const { return mpris_->metadata(); }
    qlonglong position() const { return mpris_->position(); }
    bool canPlay() const { return mpris_->canPlay(); }
    bool canSeek() const { return mpris_->canSeek(); }
    bool yes() const { return true; }

public slots:
    void Next() { mpris_->Next(); }
    void Previous() { mpris_->Previous(); }
    void Pause() { mpris_->Pause(); }
    void PlayPause() { mpris_->PlayPause(); }
    void Stop() { mpris_->Stop(); }
    void Play() { mpris_->Play(); }
    void Seek(qlonglong Offset) { mpris_->Seek(Offset); }
    // The argument types form the bus signature, so the id must stay a QDBusObjectPath here; Mpris
    // compares it as text.
    void SetPosition(const QDBusObjectPath &TrackId, qlonglong Position) { mpris_->SetPosition(TrackId.path(), Position); }
    void OpenUri(const QString &Uri) { mpris_->OpenUri(Uri); }

signals:
    // QtDBus relays an adaptor's signals, so emitting this one sends it out on the bus.
    void Seeked(qlonglong Position);

private:
    Mpris *mpris_;
};

Mpris::Mpris(TForm1 &form, QObject *parent) : QObject(parent), form_(form) {
    new MprisRoot(this);
    auto *player = new MprisPlayer(this);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is registered before the name is asked for, so a client that sees the name appear
    // finds the object already there.
    if (!bus.isConnected() || !bus.registerObject(kPath, this, QDBusConnection::ExportAdaptors)) return;
    // The usual name, or one of this process's own when another player has it.
    for (const QString &name : {kService, kService + ".instance" + QString::number(QCoreApplication::applicationPid())})
        if (bus.registerService(name)) {
            service_ = name;
            break;
        }
    // Neither name could be had: the object comes off the bus again, and the empty service_ tells
    // the destructor there is nothing to undo.
    if (service_.isEmpty()) {
        bus.unregisterObject(kPath);
        return;
    }
    connect(&form_, &TForm1::PlaybackChanged, this, &Mpris::changed);
    connect(&cover_, &CoverFile::ready, this, &Mpris::changed);
    connect(&form_, &TForm1::Seeked, player, [this, player] { emit player->Seeked(position()); });
    // reported_ is still empty, so this first call announces the whole snapshot.
    changed();
}

Mpris::~Mpris() {
    if (service_.isEmpty()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(service_);
    bus.unregisterObject(kPath);
}

QString Mpris::playbackStatus() const {
    return form_.IsPlaying ? QStringLiteral("Playing") : form_.Paused ? QStringLiteral("Paused") : QStringLiteral("Stopped");
}

QString Mpris::trackId() const {
    // Entry 3 gives "/org/qarvel/track/3". SetPosition compares against this same text, so both
    // must come from here.
    return form_.HasStream() && form_.LoadedIndex() >= 0 ? QStringLiteral("/org/qarvel/track/%1").arg(form_.LoadedIndex())
                                                         : kNoTrack;
}

namespace {

// A file's name as a title, cleaned as a tag's text is (valid UTF-8, no control characters or marks
// that turn text around): the desktop shows it wherever and however it likes.
QString titleFromName(const QByteArray &path) {
    audio::Tags name;
    // Without a slash lastIndexOf gives -1, and mid(0) keeps the whole name. "/m/a.mp3" gives
    // "a.mp3", extension included.
    name.title = path.mid(path.lastIndexOf('/') + 1).toStdString();
    return QString::fromStdString(audio::cleaned(std::move(name)).title);
}

// The file's address, its path's bytes percent-encoded one by one: it names the file even where the
// name is not UTF-8, which a text's address would turn into other characters.
QString fileUrl(const QByteArray &path) {
    return QStringLiteral("file://") + QString::fromLatin1(path.toPercentEncoding("/"));
}

}  // namespace

QVariantMap Mpris::metadata() const {
    QVariantMap m{{QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(trackId()))}};
    if (!form_.HasStream()) return m;
    // Microseconds in a 64-bit integer, the type MPRIS gives for lengths: 2.5 seconds become
    // 2500000.
    m.insert(QStringLiteral("mpris:length"), qlonglong(std::llround(form_.LengthExact * 1e6)));
    // The file's own words where it has them (cleaned by the engine: valid UTF-8, bounded), else its name.
    const std::shared_ptr<const audio::Tags> tags = form_.LoadedTags();
    // Missing tags and an empty field both come back as an empty string, so the callers test for
    // emptiness alone.
    const auto tag = [&](const std::string audio::Tags::*field) {
        return tags ? QString::fromStdString((*tags).*field) : QString();
    };
    const QString title = tag(&audio::Tags::title);
    m.insert(QStringLiteral("xesam:title"), title.isEmpty() ? titleFromName(form_.CurrentFile) : title);
    if (const QString artist = tag(&audio::Tags::artist); !artist.isEmpty())
        m.insert(QStringLiteral("xesam:artist"), QStringList{artist});
    if (const QString album = tag(&audio::Tags::album); !album.isEmpty())
        m.insert(QStringLiteral("xesam:album"), album);
    if (tags && tags->track > 0) m.insert(QStringLiteral("xesam:trackNumber"), tags->track);
    // While a new stream's picture is being prepared, cover_ may still hold the last one's; the
    // key keeps that from being shown with the wrong track. ready then runs changed() again, and
    // the address goes out.
    if (cover_.key() == Stream && !cover_.url().isEmpty()) m.insert(QStringLiteral("mpris:artUrl"), cover_.url());
    m.insert(QStringLiteral("xesam:url"), fileUrl(form_.CurrentFile));
    return m;
}

qlonglong Mpris::position() const {
    return form_.HasStream() ? qlonglong(std::llround(std::max(form_.PlayingSeconds(), 0.0) * 1e6)) : 0;
}

bool Mpris::canPlay() const { return form_.HasEntries(); }
bool Mpris::canSeek() const { return form_.HasStream(); }

// Tells the bus what changed since it was last told.
void Mpris::changed() {
    // A new stream's picture is written off this thread; the metadata names it once it is there.
    const quint64 stream = form_.HasStream() ? Stream : 0;
    // changed() runs on every playback change, but the picture is asked for once per stream.
    // coverAsked_ is set before the call, so a changed() run from within show() would not ask
    // again.
    if (stream != coverAsked_) {
        coverAsked_ = stream;
        cover_.show(stream, stream ? form_.LoadedTags() : nullptr);
    }
    // Position is left out: MPRIS clients work it out from the status and rate, and learn of jumps
    // through Seeked. A property added here must use its exact bus name, since the keys are sent
    // as they stand.
    const QVariantMap now{{"PlaybackStatus", playbackStatus()}, {"Metadata", metadata()},
                          {"CanGoNext", canPlay()},           {"CanGoPrevious", canPlay()},
                          {"CanPlay", canPlay()},             {"CanPause", canPlay()},
                          {"CanSeek", canSeek()}};
    QVariantMap differing;
    for (auto it = now.begin(); it != now.end(); ++it)
        if (reported_.value(it.key()) != it.value()) differing.insert(it.key(), it.value());
    reported_ = now;
    if (differing.isEmpty() || service_.isEmpty()) return;
    // QtDBus does not send PropertiesChanged for an adaptor's properties by itself, so the signal
    // is built by hand.
    QDBusMessage signal = QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    // The last argument would list properties changed without their new values; it is empty
    // because each value is sent along.
    signal << kPlayerInterface << differing << QStringList();
    QDBusConnection::sessionBus().send(signal);
}

void Mpris::PlayPause() { form_.BitBtn1Click(); }
void Mpris::Play() {
    // The button toggles, so it is pressed only when that leads to the wanted state; a second Play
    // must not pause.
    if (!form_.IsPlaying) form_.BitBtn1Click();
}
void Mpris::Pause() {
    if (form_.IsPlaying) form_.BitBtn1Click();
}
void Mpris::Stop() { form_.BitBtn4Click(); }
void Mpris::Next() { form_.BitBtn3Click(); }
void Mpris::Previous() { form_.BitBtn2Click(); }

void Mpris::Seek(qlonglong offset) {
    if (!form_.HasStream()) return;
    // Any offset the bus can carry: one beyond the range's ends goes to the track's end or start.
    qlonglong to;
    if (__builtin_add_overflow(position(), offset, &to))
        to = offset < 0 ? std::numeric_limits<qlonglong>::min() : std::numeric_limits<qlonglong>::max();
    // Rounded down to whole seconds: from 10 s, an offset of 2.7 s goes to 12. Even the 64-bit
    // extremes are only about 9.2e12 after the division, well within the cast's range.
    form_.SeekTo(int64_t(std::floor(double(to) / 1e6)));
}

// Only to a place in the current track, as MPRIS asks; anything else is ignored.
void Mpris::SetPosition(const QString &track, qlonglong at) {
    // The id check drops a request meant for a track that has since been replaced. A position
    // exactly at the length is still accepted.
    if (!form_.HasStream() || track != trackId() || at < 0 || double(at) > form_.LengthExact * 1e6) return;
    form_.SeekTo(at / 1000000);
}

void Mpris::OpenUri(const QString &uri) {
    const QUrl url(uri);
    // Addresses with a scheme other than file: are dropped without an error to the caller.
    if (url.isLocalFile()) form_.OpenFile(QFile::encodeName(url.toLocalFile()));
}

void Mpris::Raise() { form_.MenuItem1Click(); }
void Mpris::Quit() { form_.MenuItem2Click(); }

#include "Mpris.moc"
