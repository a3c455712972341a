// The start-up search for audio files below the program's folder.
//
// Order: each folder's own matching files first, in the order the system lists them, then its
// sub-folders depth-first in listing order. Hidden files (names starting with ".") are taken; hidden
// folders are not entered. Links to folders are followed, but a folder already being visited (a link
// cycle) is not entered again. Folders that cannot be listed are skipped silently.
//
// Paths are raw bytes as the file system gave them; names that are not valid UTF-8 are kept as they are.
#pragma once

#include <QByteArray>
#include <QByteArrayList>

// The scan's masks, as the user sees them in the open dialog's filter too.
inline constexpr char AudioMask[] = "*.mp3;*.flac;*.ape;*.wav;*.wma";

// True when `name` matches one of AudioMask's patterns as a whole, letters without regard to case.
bool matchesAudioMask(const char *name);

// Appends to `out` every matching file below `dir`, which ends with a path separator.
void scanAudioFiles(const QByteArray &dir, QByteArrayList &out);
