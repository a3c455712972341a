// Which kind of notification area holds the tray icon, and waiting on it. Where a StatusNotifierItem
// host is registered on the session bus when the icon is made (KDE Plasma, GNOME with AppIndicator,
// current XFCE and Cinnamon panels, every Wayland desktop), Qt shows the icon through that protocol;
// elsewhere it embeds the icon in an XEmbed tray. The two report clicks differently: an XEmbed tray
// sends a double-click, a StatusNotifierItem host sends one "activate" for the primary click and never
// a double-click. The protocol is fixed for the whole process the first time the toolkit is asked about
// the notification area (an icon made, or isSystemTrayAvailable), so nobody asks it before one is there.
//
// Threads: the UI thread. Nothing here blocks: waits are timers.
#pragma once

#include <QString>
#include <chrono>
#include <functional>

class QObject;
class QSystemTrayIcon;

// Asks the session bus, as Qt itself does when it makes the icon. False without a session bus, and
// for a few seconds after the bus left a question unanswered for a quarter of a second (a hung panel).
bool statusNotifierHostRegistered();

// Whether the desktop has a notification area now, asked without the toolkit: a StatusNotifierItem
// host, or under X an XEmbed tray (the owner of the screen's tray selection). Elsewhere (Windows) the
// toolkit's answer, which fixes nothing there.
bool notificationAreaPresent();

// Shows the icon's balloon once the notification area has given the icon its place, so that the
// balloon points at it; after `patience` without one it is shown all the same. A StatusNotifierItem
// host shows it as a desktop notification, which has no place to wait for.
void showBalloonAtIcon(QSystemTrayIcon *icon, bool statusNotifier, const QString &title, const QString &text,
                       std::chrono::milliseconds patience);

// The icon's tip for `text`, which holds a file's name and so is only ever text: an XEmbed tray shows
// the tip as the toolkit's tooltip, which takes text that looks like markup for markup (a name such as
// "<img src=...>.wav" would load a picture), so it is handed over as markup that says the text; a
// StatusNotifierItem host reads its tip as markup of its own, so there it is escaped.
QString trayTipMarkup(const QString &text, bool statusNotifier);

// Calls `done(came)` once `available` comes true, or with false after `patience` (a panel started just
// after the program, as at login, comes within it). At once when it is true already.
void whenTrayComes(QObject *context, const std::function<bool()> &available, std::chrono::milliseconds patience,
                   const std::function<void(bool came)> &done);
