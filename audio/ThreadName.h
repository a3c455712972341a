// Names the calling thread, as tools that list a process's threads (top -H, /proc) show it: at most
// 15 characters. Nothing where the platform has no such name.
#pragma once

#ifdef __linux__
#include <pthread.h>
#endif

namespace audio {

inline void nameThisThread(const char *name) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

}  // namespace audio
