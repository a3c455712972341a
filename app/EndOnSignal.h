// A request to end from outside (SIGTERM at logout or from `kill`, SIGHUP when the session goes, SIGINT
// from a terminal) ends the program as 退出 does, through the event loop, so that what it leaves on the
// system (the media controls' cover picture) is cleared away. A second such signal, while the first is
// still being handled, ends it at once.
#pragma once

// Call once, after the application object exists.
void endOnSignal();
