/*
 * Sends one Notify call over the session bus, with the icon's pixels packed into a D-Bus structure
 * as a hint. The reply comes back through the event loop to a watcher, which runs the failure
 * callback on an error and then deletes itself.
 */
#include "DesktopNotification.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>

namespace {

// The notification's "image-data" hint: raw RGBA rows, as notification services read them.
struct ImageData {
    QImage image;
};

// The order and types of the fields are the wire format: width, height, bytes per row, alpha, bits
// per channel, channels, pixels. A 48 by 48 image has rows of 192 bytes, 9216 in all.
QDBusArgument &operator<<(QDBusArgument &out, const ImageData &data) {
    const QImage &image = data.image;
    out.beginStructure();
    out << image.width() << image.height() << int(image.bytesPerLine()) << true << 8 << 4
        << QByteArray(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes());
    out.endStructure();
    return out;
}

// Registering the type with QtDBus takes both operators.
const QDBusArgument &operator>>(const QDBusArgument &in, ImageData &) { return in; }  // never read back

}  // namespace

Q_DECLARE_METATYPE(ImageData)

void notifyDesktop(QObject *context, const QString &title, const QString &text, const QIcon &icon, int timeoutMs,
                   const std::function<void()> &failed) {
    // Must come before the hint is sent, as QtDBus cannot marshal an unregistered type; the static
    // does it once.
    static const auto registered = qDBusRegisterMetaType<ImageData>();
    (void)registered;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));  // normal: it pops up
    const QImage image = icon.pixmap(48, 48).toImage().convertToFormat(QImage::Format_RGBA8888);
    if (!image.isNull()) hints.insert(QStringLiteral("image-data"), QVariant::fromValue(ImageData{image}));
    // The information symbol names what kind of message it is; the picture shows whose.
    call << QGuiApplication::applicationDisplayName() << uint(0) << QStringLiteral("dialog-information") << title
         << text << QStringList() << hints << timeoutMs;
    // As a child of `context` the watcher dies with it, and `failed` is then not called.
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, failed] {
        if (watcher->isError() && failed) failed();
        watcher->deleteLater();
    });
}
