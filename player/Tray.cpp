#include "Tray.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QElapsedTimer>
#include <QSystemTrayIcon>
#include <QTimer>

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

bool statusNotifierHostRegistered() {
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(watcher)) return false;
    QDBusInterface host(watcher, QStringLiteral("/StatusNotifierWatcher"), watcher, bus);
    return host.isValid() && host.property("IsStatusNotifierHostRegistered").toBool();
}

// An embedded icon has its place once the tray has moved it off the corner where it was made and left
// it there for one more look.
void showBalloonAtIcon(QSystemTrayIcon *icon, bool statusNotifier, const QString &title, const QString &text,
                       std::chrono::milliseconds patience) {
    auto show = [icon, title, text](bool) { icon->showMessage(title, text, QSystemTrayIcon::Information, 3000); };
    if (statusNotifier) return show(false);
    auto last = std::make_shared<QRect>();
    auto placed = [icon, last] {
        const QRect now = icon->geometry();
        const bool settled = now.isValid() && now.topLeft() != QPoint(0, 0) && now == *last;
        *last = now;
        return settled;
    };
    whenReady(icon, placed, patience, show);
}

void unlessTrayComes(QObject *context, const std::function<bool()> &available, std::chrono::milliseconds patience,
                     const std::function<void()> &none) {
    if (available()) return;
    whenReady(context, available, patience, [none](bool timedOut) {
        if (timedOut) none();
    });
}
