// The limits a decoder process works under, set by the kernel before it reads a byte of its file: it
// may read and seek the file it was given, talk over its one socket, use memory (never executable),
// its own thread's clocks and sleeps, and read its own limits, and nothing else. Any other system call
// (opening a file, making a socket, running a program, tracing one, starting a process, raising a
// limit) kills it. Also: no new privileges, no core file, a bound on memory, and a bound on CPU time
// that the player raises as it takes the decoded sound.
#pragma once

#include <sys/types.h>

namespace audio::confinement {

// Confines the calling process, whose socket to the player is `socketFd`. False when the kernel cannot
// filter system calls: the decoder then runs unconfined, as the player did before.
bool confine(int socketFd);

// CPU seconds a decoder may spend before it has decoded anything, and more for each second of sound:
// real decoding costs a hundredth of that, and a file that makes a decoder loop is ended.
inline constexpr double kCpuSecondsAtStart = 5.0, kCpuSecondsPerSecond = 0.5;
// Sets decoder `pid`'s CPU limit to `seconds` in all. Called by the player, which alone knows how much
// sound the decoder has given: a decoder cannot raise its own.
bool allowCpuSeconds(pid_t pid, double seconds);

}  // namespace audio::confinement
