// The limits a decoder process works under, set by the kernel before it reads a byte of its file: it
// may read and seek the file it was given, talk over its one socket, use memory (never executable),
// its own thread's clocks and sleeps, and its own limits, and nothing else. Any other system call
// (opening a file, making a socket, running a program, tracing one, starting a process) kills it.
// Also: no new privileges, no core file, a bound on memory, and a bound on CPU time that grows with
// the sound it has decoded.
#pragma once

namespace audio::confinement {

// Confines the calling process, whose socket to the player is `socketFd`. False when the kernel cannot
// filter system calls: the decoder then runs unconfined, as the player did before.
bool confine(int socketFd);

// CPU seconds a decoder may spend before it has decoded anything, and more for each second of sound:
// real decoding costs a hundredth of that, and a file that makes a decoder loop is ended.
inline constexpr double kCpuSecondsAtStart = 5.0, kCpuSecondsPerSecond = 0.5;
// Raises the CPU limit to `seconds` in all, never lowering it.
void allowCpuSeconds(double seconds);

}  // namespace audio::confinement
