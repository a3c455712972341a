// The start message as a desktop notification (org.freedesktop.Notifications), where the icon lives with a
// StatusNotifierItem host. Qt sends its information balloon there with low urgency, which GNOME files
// silently in its message list; this one has normal urgency, and carries the program's icon.
//
// Threads: the UI thread. Nothing here waits: the call is asynchronous.
#pragma once

#include <QString>
#include <functional>

class QIcon;
class QObject;

// Sends the notification; `failed` runs if the desktop has no notification service or refuses it.
// The answer is awaited no longer than `context` lives.
void notifyDesktop(QObject *context, const QString &title, const QString &text, const QIcon &icon, int timeoutMs,
                   const std::function<void()> &failed);
