#include "SessionBus.h"

#include <QByteArray>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A path as a D-Bus address writes it: bytes other than these few are percent-encoded.
QByteArray addressEscaped(const QByteArray &path) {
    return path.toPercentEncoding("/.*", {}, '%');
}

}  // namespace

void neverLaunchASessionBus() {
#ifdef Q_OS_UNIX
    if (!qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty()) return;
    // The session's bus where the D-Bus library would look before it launches one: a socket of the
    // user's own in the session's runtime folder. Named, it leads to that bus or, where there is none,
    // nowhere.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QByteArray address = "unix:path=/nonexistent/qarvel-no-session-bus";
    struct stat st;
    if (runtime.startsWith('/') && stat((runtime + "/bus").constData(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_uid == getuid())
        address = "unix:path=" + addressEscaped(runtime + "/bus");
    setenv("DBUS_SESSION_BUS_ADDRESS", address.constData(), 1);
#endif
}
