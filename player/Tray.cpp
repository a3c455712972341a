#include "Tray.h"

#include "DesktopNotification.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QTimer>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#include <cstdlib>
#include <cstring>
#endif

namespace {

// How often a wait looks again: quick enough that nobody sees the delay.
constexpr std::chrono::milliseconds kLook{50};

// Calls `done(timedOut)` once `ready` is true, or after `patience`; looks every kLook.
void whenReady(QObject *context, const std::function<bool()> &ready, std::chrono::milliseconds patience,
               const std::function<void(bool timedOut)> &done) {
    auto *timer = new QTimer(context);  // goes with the context if that goes first
    QElapsedTimer since;
    since.start();
    QObject::connect(timer, &QTimer::timeout, context, [timer, since, ready, patience, done] {
        const bool isReady = ready();
        if (!isReady && since.elapsed() < patience.count()) return;
        timer->stop();
        timer->deleteLater();
        done(!isReady);
    });
    timer->start(kLook);
}

}  // namespace

// Each question waits a moment at most: a panel that hangs must not hold the window's thread. Once one
// went unanswered, the bus is not asked again for a while.
bool statusNotifierHostRegistered() {
    static QElapsedTimer silentSince;
    if (silentSince.isValid() && silentSince.elapsed() < 5000) return false;
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    auto ask = [&bus](const QDBusMessage &question) {
        const QDBusMessage reply = bus.call(question, QDBus::Block, 250);
        if (reply.type() == QDBusMessage::ErrorMessage && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply"))
            silentSince.start();
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() ? reply.arguments().first()
                                                                                          : QVariant();
    };
    QDBusMessage hasOwner = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                           QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    hasOwner << watcher;
    if (!ask(hasOwner).toBool()) return false;
    QDBusMessage property = QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    property << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
    return ask(property).value<QDBusVariant>().variant().toBool();
}

#if QT_CONFIG(xcb)
// The X screen the program's windows go to: the number after the display's dot, as Xlib reads DISPLAY.
static int xScreenNumber() {
    const char *display = std::getenv("DISPLAY");
    const char *colon = display ? std::strrchr(display, ':') : nullptr;
    const char *dot = colon ? std::strchr(colon, '.') : nullptr;
    return dot ? std::atoi(dot + 1) : 0;
}

// An XEmbed tray owns the selection _NET_SYSTEM_TRAY_S<screen> while it runs.
static bool xembedTrayPresent() {
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection) return false;
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(xScreenNumber());
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, uint16_t(name.size()), name.constData()), nullptr);
    if (!atom) return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE) return false;  // never interned: no tray has run on this display
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}
#endif

bool notificationAreaPresent() {
    const QString platform = QGuiApplication::platformName();
#if QT_CONFIG(xcb)
    if (platform == QLatin1String("xcb")) return statusNotifierHostRegistered() || xembedTrayPresent();
#endif
    // Qt's Wayland platform has only the StatusNotifierItem protocol; the headless ones have none.
    if (platform.startsWith(QLatin1String("wayland")) || platform == QLatin1String("offscreen") ||
        platform == QLatin1String("minimal"))
        return statusNotifierHostRegistered();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

// An embedded icon has its place once the tray has moved it off the corner where it was made and left
// it there for one more look.
QString trayTipMarkup(const QString &text, bool statusNotifier) {
    return statusNotifier ? text.toHtmlEscaped() : Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
}

void showBalloonAtIcon(QSystemTrayIcon *icon, bool statusNotifier, const QString &title, const QString &text,
                       std::chrono::milliseconds patience) {
    auto show = [icon, title, text](bool) { icon->showMessage(title, text, QSystemTrayIcon::Information, 3000); };
    if (statusNotifier) {
        return notifyDesktop(icon, title, text, icon->icon(), 3000, [show] { show(false); });
    }
    auto last = std::make_shared<QRect>();
    auto placed = [icon, last] {
        const QRect now = icon->geometry();
        const bool settled = now.isValid() && now.topLeft() != QPoint(0, 0) && now == *last;
        *last = now;
        return settled;
    };
    whenReady(icon, placed, patience, show);
}

void whenTrayComes(QObject *context, const std::function<bool()> &available, std::chrono::milliseconds patience,
                   const std::function<void(bool came)> &done) {
    if (available()) return done(true);
    whenReady(context, available, patience, [done](bool timedOut) { done(!timedOut); });
}
