// Which files the player takes for music: the masks of the start-up search (LibraryScan.h) and of
// the open dialog.
#pragma once

#include <QByteArray>
#include <cstddef>

// The scan's masks, as the user sees them in the open dialog's filter too.
inline constexpr char AudioMask[] = "*.mp3;*.flac;*.ape;*.wav;*.wma";

// True when `name` matches one of AudioMask's patterns as a whole, letters without regard to case.
bool matchesAudioMask(const char *name);
bool matchesAudioMask(const char *name, size_t length);  // the name's length known
