/*
 * Turns the first SIGTERM, SIGHUP or SIGINT into a byte on a pipe, whose notifier then quits the
 * event loop outside the handler.
 */
#include "EndOnSignal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int pipeFds[2] = {-1, -1};
volatile sig_atomic_t asked = 0;

// Only what a signal handler may do: a byte down a pipe, or the end if asked twice.
void onSignal(int signal) {
    if (asked) {
        std::signal(signal, SIG_DFL);
        // Blocked while its own handler runs, the signal stays pending and takes its default
        // action on return.
        raise(signal);
        return;
    }
    asked = 1;
    const char byte = char(signal);
    (void)!write(pipeFds[1], &byte, 1);
}

}  // namespace

void endOnSignal() {
    // Non-blocking, so that the drain loop below ends on an empty pipe instead of hanging.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto *notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char byte;
        while (read(pipeFds[0], &byte, 1) > 0) {
        }
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Installed last, so that the handler never runs before the pipe exists.
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) sigaction(signal, &action, nullptr);
}
#else
void endOnSignal() {}
#endif
