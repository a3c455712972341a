// The desktop's media controls through a private session bus of the test's own: the service's name,
// what its commands do to the window (exactly what the window's controls do), and what it tells the bus.
#include "Mpris.h"
#include "PlaylistModel.h"
#include "support/Fixtures.h"
#include "support/Player.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QUrl>
#include <limits>

namespace {

const QString kService = "org.mpris.MediaPlayer2.qarvel";
const QString kPath = "/org/mpris/MediaPlayer2";
const QString kPlayer = "org.mpris.MediaPlayer2.Player";

// What the engine was told to do since last asked, its queries left out.
QStringList commands(Started &s) {
    return s.audio.take().filter(QRegularExpression("^(Play|Pause|Stop|Create|SetPosition|Free)"));
}

}  // namespace

// Records the signals the service sends.
class Listener : public QObject {
    Q_OBJECT
public:
    QList<QVariantMap> changed;
    QList<qlonglong> seeked;
public slots:
    void propertiesChanged(const QString &, const QVariantMap &properties, const QStringList &) { changed << properties; }
    void onSeeked(qlonglong position) { seeked << position; }
};

class TestMpris : public QObject {
    Q_OBJECT

    QProcess bus_;
    QString address_;

    // A connection of another program on the same bus.
    QDBusConnection client() { return QDBusConnection::connectToBus(address_, "client"); }

    // Calls `method` on the service from the other connection and waits for the answer, letting the
    // service's own event loop run meanwhile.
    QDBusMessage call(const QString &interface, const QString &method, const QVariantList &args = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, interface, method);
        message.setArguments(args);
        QDBusPendingCall pending = client().asyncCall(message);
        QDBusPendingCallWatcher watcher(pending);
        (void)QTest::qWaitFor([&] { return watcher.isFinished(); }, 5000);
        return watcher.reply();
    }
    QVariant property(const QString &interface, const QString &name) {
        const QDBusMessage reply = call("org.freedesktop.DBus.Properties", "Get", {interface, name});
        return reply.arguments().isEmpty() ? QVariant() : reply.arguments().first().value<QDBusVariant>().variant();
    }

private slots:
    void initTestCase() {
        bus_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address"});
        QVERIFY(bus_.waitForReadyRead(10000));
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        QVERIFY(!address_.isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }
    void cleanupTestCase() {
        bus_.kill();
        bus_.waitForFinished();
    }

    // A file without a title tag is titled by its name, cleaned as a tag's text is; its address names
    // the file byte for byte, even where the name is not UTF-8.
    void namesAsTitleAndAddress_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("title");
        QTest::newRow("control characters") << QByteArray("\x1b[31m\a夜\n曲\xe2\x80\xae.mp3") << QString("[31m 夜 曲 .mp3");
        QTest::newRow("not UTF-8") << QByteArray("\xe9t\xe9 <b>.mp3") << QString("été <b>.mp3");
        QTest::newRow("markup") << QByteArray("<img src=x> &amp;.mp3") << QString("<img src=x> &amp;.mp3");
    }
    void namesAsTitleAndAddress() {
        QFETCH(QByteArray, name);
        QFETCH(QString, title);
        MusicFolder folder({name});
        Started s(folder);
        Mpris mpris(*s.form);
        const QVariantMap meta = qdbus_cast<QVariantMap>(property(kPlayer, "Metadata"));
        QCOMPARE(meta.value("xesam:title").toString(), title);
        const QString url = meta.value("xesam:url").toString();
        QVERIFY2(url.startsWith("file:///"), qPrintable(url));
        QCOMPARE(QByteArray::fromPercentEncoding(url.mid(7).toLatin1()), folder.root + name);
    }

    // The usual name; with that taken by another program, one of the process's own.
    void takesItsName() {
        MusicFolder folder({"a.mp3"});
        Started s(folder);
        {
            Mpris mpris(*s.form);
            QCOMPARE(mpris.serviceName(), kService);
            QCOMPARE(property("org.mpris.MediaPlayer2", "Identity").toString(), QString("Qarvel媒体播放器"));
            QCOMPARE(property("org.mpris.MediaPlayer2", "SupportedUriSchemes").toStringList(), QStringList{"file"});
        }
        QVERIFY(client().interface()->registerService(kService).value() == QDBusConnectionInterface::ServiceRegistered);
        Mpris second(*s.form);
        QCOMPARE(second.serviceName(), kService + ".instance" + QString::number(QCoreApplication::applicationPid()));
        client().interface()->unregisterService(kService);
    }

    // Each command does what the window's control for it does, and the bus hears what changed.
    void commandsDoWhatTheControlsDo() {
        MusicFolder folder({"a.mp3", "b.mp3"});
        Started s(folder, [](FakeAudio &a) { a.lengthSeconds[101] = 200; });
        const QString second = fileNameOf(s.form->FileList->at(1));  // in the order the folder lists them
        Mpris mpris(*s.form);
        Listener heard;
        QVERIFY(client().connect(kService, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", &heard,
                                 SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
        QVERIFY(client().connect(kService, kPath, kPlayer, "Seeked", &heard, SLOT(onSeeked(qlonglong))));
        QCOMPARE(property(kPlayer, "PlaybackStatus").toString(), QString("Playing"));
        commands(s);

        call(kPlayer, "PlayPause");
        QCOMPARE(commands(s), QStringList{"Pause(100)"});
        QCOMPARE(s.button1(), QString("播放"));
        QVERIFY(QTest::qWaitFor([&] { return !heard.changed.isEmpty(); }, 3000));
        QCOMPARE(heard.changed.last().value("PlaybackStatus").toString(), QString("Paused"));
        call(kPlayer, "Pause");  // paused already: nothing
        call(kPlayer, "Play");
        QCOMPARE(commands(s), QStringList{"Play(100)"});

        call(kPlayer, "Next");
        QCOMPARE(s.form->CurrentIndex, 1);
        QCOMPARE(s.form->windowTitle(), "Qarvel媒体播放器 - " + second);
        QVERIFY(QTest::qWaitFor([&] {
            const QVariantMap m = qdbus_cast<QVariantMap>(heard.changed.last().value("Metadata"));
            return m.value("xesam:title").toString() == second;
        }, 3000));
        const QVariantMap meta = qdbus_cast<QVariantMap>(property(kPlayer, "Metadata"));
        QCOMPARE(meta.value("mpris:length").toLongLong(), 200000000);
        QCOMPARE(meta.value("xesam:url").toString(),
                 QString::fromUtf8(QUrl::fromLocalFile(QFile::decodeName(folder.root) + second).toEncoded()));
        const QString track = qdbus_cast<QDBusObjectPath>(meta.value("mpris:trackid")).path();

        commands(s);
        call(kPlayer, "SetPosition", {QVariant::fromValue(QDBusObjectPath(track)), qlonglong(42500000)});
        QCOMPARE(commands(s), QStringList{QString("SetPosition(101,%1)").arg(qulonglong(42 * FakeAudio::kBytesPerSecond))});
        QCOMPARE(s.child<QSlider>("TrackBar1")->value(), 42);
        QVERIFY(QTest::qWaitFor([&] { return !heard.seeked.isEmpty(); }, 3000));
        call(kPlayer, "SetPosition", {QVariant::fromValue(QDBusObjectPath("/other/track")), qlonglong(1000000)});
        QVERIFY(commands(s).isEmpty());  // another track's position is not this one's
        s.audio.positionSeconds[101] = 42;
        call(kPlayer, "Seek", {qlonglong(-2000000)});
        QCOMPARE(commands(s), QStringList{QString("SetPosition(101,%1)").arg(qulonglong(40 * FakeAudio::kBytesPerSecond))});
        // Offsets at the ends of what the bus carries go to the track's ends, with no overflow.
        for (const auto &[offset, seconds] : {std::pair{std::numeric_limits<qlonglong>::max(), 200},
                                              std::pair{std::numeric_limits<qlonglong>::min(), 0}}) {
            call(kPlayer, "Seek", {qlonglong(offset)});
            QCOMPARE(commands(s), QStringList{QString("SetPosition(101,%1)").arg(qulonglong(seconds * FakeAudio::kBytesPerSecond))});
        }

        call(kPlayer, "Previous");
        QCOMPARE(s.form->CurrentIndex, 0);
        call(kPlayer, "Stop");
        QCOMPARE(s.panel(1), QString("停止播放"));
        QCOMPARE(property(kPlayer, "PlaybackStatus").toString(), QString("Stopped"));

        MusicFolder elsewhere({"c.mp3"});
        call(kPlayer, "OpenUri", {QString::fromUtf8(QUrl::fromLocalFile(QFile::decodeName(elsewhere.root + "c.mp3")).toEncoded())});
        QCOMPARE(s.form->FileList->toList(), QByteArrayList{elsewhere.root + "c.mp3"});
        QVERIFY(s.form->IsPlaying);

        call("org.mpris.MediaPlayer2", "Raise");
        QVERIFY(s.form->isVisible());
    }

    // The media controls show what the file's tags say, its name where it has no title, and its cover
    // as a file of the player's own: one at a time, in a folder only the user can enter, gone at exit.
    void metadataFromTheFilesTags() {
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        // Folders that players before left: one whose process is gone, one whose process still runs.
        QProcess gone;
        gone.start("sleep", {"0.1"});
        QVERIFY(gone.waitForStarted());
        const qint64 gonePid = gone.processId();
        QVERIFY(gone.waitForFinished());
        const QString left = QString("qarvel-%1-abcdef").arg(gonePid), running = QString("qarvel-%1-ghijkl").arg(QCoreApplication::applicationPid());
        for (const QString &name : {left, running}) {
            QVERIFY(QDir(runtime.path()).mkdir(name));
            QFile picture(runtime.path() + "/" + name + "/cover-7.jpg");
            QVERIFY(picture.open(QIODevice::WriteOnly));
        }
        MusicFolder folder({"a.mp3", "b.mp3", "c.mp3"});  // played in the order listed, whatever their names
        const QByteArray png = fixtures::pngPicture(), jpeg("\xff\xd8\xff\xe0 a picture", 14);
        Started s(folder, [&](FakeAudio &a) {
            a.tags[100] = {"夜曲", "周杰伦", "十一月的萧邦", 3, png.toStdString(), "png"};
            a.tags[101] = {"", "", "", 0, jpeg.toStdString(), "jpg"};
        });
        auto mpris = std::make_unique<Mpris>(*s.form);
        const auto metadata = [&] { return qdbus_cast<QVariantMap>(property(kPlayer, "Metadata")); };
        const auto covers = [&] {
            const QStringList folders = QDir(runtime.path()).entryList({QString("qarvel-%1-*").arg(QCoreApplication::applicationPid())}, QDir::Dirs);
            return folders.isEmpty() ? QStringList() : QDir(runtime.path() + "/" + folders.first()).entryList(QDir::Files);
        };
        QTRY_VERIFY(metadata().contains("mpris:artUrl"));
        QVERIFY(!QFile::exists(runtime.path() + "/" + left));
        QVERIFY(QFile::exists(runtime.path() + "/" + running + "/cover-7.jpg"));
        QDir(runtime.path() + "/" + running).removeRecursively();
        QVariantMap m = metadata();
        QCOMPARE(m.value("xesam:title").toString(), QString("夜曲"));
        QCOMPARE(m.value("xesam:artist").toStringList(), QStringList{"周杰伦"});
        QCOMPARE(m.value("xesam:album").toString(), QString("十一月的萧邦"));
        QCOMPARE(m.value("xesam:trackNumber").toInt(), 3);
        const QString first = QUrl(m.value("mpris:artUrl").toString()).toLocalFile();
        QVERIFY(first.startsWith(runtime.path() + "/qarvel-") && first.endsWith(".png"));
        QFile picture(first);
        QVERIFY(picture.open(QIODevice::ReadOnly));
        QCOMPARE(picture.readAll(), png);
        QCOMPARE(QFileInfo(first).permissions() & 0x0077, QFileDevice::Permissions());  // the user's alone
        QCOMPARE(QFileInfo(QFileInfo(first).path()).permissions() & 0x0077, QFileDevice::Permissions());

        call(kPlayer, "Next");  // no title: the file's name; another picture in place of the first
        QTRY_VERIFY(metadata().value("mpris:artUrl").toString().endsWith(".jpg"));
        m = metadata();
        const auto playing = [&] { return QFileInfo(QFile::decodeName(s.form->CurrentFile)).fileName(); };
        QCOMPARE(m.value("xesam:title").toString(), playing());
        QVERIFY(!m.contains("xesam:artist") && !m.contains("xesam:album") && !m.contains("xesam:trackNumber"));
        QVERIFY(!QFile::exists(first));
        QCOMPARE(covers().size(), 1);

        call(kPlayer, "Next");  // no tags at all
        QTRY_COMPARE(covers().size(), 0);
        QTRY_VERIFY(!metadata().contains("mpris:artUrl"));
        QCOMPARE(metadata().value("xesam:title").toString(), playing());

        s.audio.tags[s.audio.nextHandle] = s.audio.tags[101];  // the stream Previous opens
        call(kPlayer, "Previous");
        QTRY_VERIFY(metadata().contains("mpris:artUrl"));
        mpris.reset();
        QCOMPARE(QDir(runtime.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // The track is the entry that plays, not the row the user has selected since: a desktop widget's
    // SetPosition for it still seeks. A pass over files that do not open is never told as playing.
    void trackIsTheLoadedEntry() {
        MusicFolder folder({"a.mp3", "b.mp3", "c.mp3"});
        Started s(folder);
        Mpris mpris(*s.form);
        Listener heard;
        QVERIFY(client().connect(kService, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", &heard,
                                 SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
        const QString track = qdbus_cast<QDBusObjectPath>(qdbus_cast<QVariantMap>(property(kPlayer, "Metadata"))
                                                              .value("mpris:trackid")).path();
        s.child<QTableView>("ListView1")->selectRow(2);
        QCOMPARE(s.form->CurrentIndex, 2);
        commands(s);
        call(kPlayer, "SetPosition", {QVariant::fromValue(QDBusObjectPath(track)), qlonglong(5000000)});
        QCOMPARE(commands(s), QStringList{QString("SetPosition(100,%1)").arg(qulonglong(5 * FakeAudio::kBytesPerSecond))});

        call(kPlayer, "Stop");
        QVERIFY(QTest::qWaitFor([&] {
            return !heard.changed.isEmpty() && heard.changed.last().value("PlaybackStatus") == "Stopped";
        }, 3000));
        heard.changed.clear();
        s.audio.create = [](const QByteArray &) { return HSTREAM(0); };
        call(kPlayer, "Next");
        QCOMPARE(s.panel(1), QString("打开文件失败！"));
        QTest::qWait(300);
        for (const QVariantMap &change : heard.changed)
            QVERIFY2(change.value("PlaybackStatus") != "Playing", "a pass that played nothing was told as playing");
    }
};

QTEST_MAIN(TestMpris)
#include "test_mpris.moc"
