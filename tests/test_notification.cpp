// The start message where the icon lives with a StatusNotifierItem host: a desktop notification sent to
// a notification service of the test's own, on a private session bus. It must pop up on GNOME, which
// files low-urgency notifications silently: normal urgency, the program's picture, the title, text and
// three seconds of the balloon it stands for.
#include "support/Player.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTest>

// What a notification service was sent.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Sent {
        QString app, icon, summary, body;
        QVariantMap hints;
        int timeout = 0;
    };
    QList<Sent> sent;

public slots:
    uint Notify(const QString &app, uint, const QString &icon, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &hints, int timeout) {
        sent << Sent{app, icon, summary, body, hints, timeout};
        return uint(sent.size());
    }
};

class TestNotification : public QObject {
    Q_OBJECT
    QProcess bus_;

private slots:
    void initTestCase() {
        bus_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address"});
        QVERIFY(bus_.waitForReadyRead(10000));
        const QByteArray address = bus_.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }
    void cleanupTestCase() {
        bus_.kill();
        bus_.waitForFinished();
    }

    void startMessagePopsUp() {
        QDBusConnection service = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), "service");
        NotificationService notifications;
        QVERIFY(service.registerObject("/org/freedesktop/Notifications", &notifications, QDBusConnection::ExportAllSlots));
        QVERIFY(service.registerService("org.freedesktop.Notifications"));

        MusicFolder folder({"a.mp3"});
        Started s(folder, {}, true, /*statusNotifier=*/true);
        QTRY_COMPARE(notifications.sent.size(), 1);
        const NotificationService::Sent &n = notifications.sent.first();
        QCOMPARE(n.summary, QString("温馨提示"));
        QCOMPARE(n.body, QString("Qarvel媒体播放器"));
        QCOMPARE(n.timeout, 3000);
        QCOMPARE(n.hints.value("urgency").toInt(), 1);  // normal: shown, not filed away
        // The program's picture: 48 pixels square, RGBA.
        const QDBusArgument image = n.hints.value("image-data").value<QDBusArgument>();
        int width = 0, height = 0, stride = 0, bits = 0, channels = 0;
        bool alpha = false;
        QByteArray pixels;
        image.beginStructure();
        image >> width >> height >> stride >> alpha >> bits >> channels >> pixels;
        image.endStructure();
        QCOMPARE(QList<int>({width, height, bits, channels}), QList<int>({48, 48, 8, 4}));
        QVERIFY(alpha);
        QCOMPARE(pixels.size(), stride * height);
        QVERIFY(pixels.count('\0') < pixels.size());  // something is drawn

        service.unregisterService("org.freedesktop.Notifications");
    }
};

QTEST_MAIN(TestNotification)
#include "test_notification.moc"
