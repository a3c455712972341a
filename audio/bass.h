// The audio engine's contract: the fourteen calls the player makes, with the argument and result types it
// relies on. Handles are unsigned 32-bit, byte positions and lengths unsigned 64-bit, mode 0 means bytes.
//
// Every call is safe on 0, on a handle that failed or was freed, and on a handle never issued: it does
// nothing and reports failure (FALSE, 0, ENGINE_FAILED or a negative number of seconds).
//
// Threads: any thread may call; the calls are serialised inside the engine. No call blocks on decoding
// or on the sound device, and only a create waits on the file system, for two seconds at most: freeing
// a stream stops its decoder and leaves the joining of its thread to the engine.
#pragma once

#include <cstdint>

typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef int BOOL;
typedef DWORD HSTREAM;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Mode for lengths and positions: bytes of the stream's own 16-bit PCM (frames x chans x 2).
constexpr DWORD ENGINE_POS_BYTES = 0;

// Results of BASS_ChannelIsActive.
constexpr DWORD ENGINE_ACTIVE_STOPPED = 0;  // stopped, ended (an error too), freed, or not a stream
constexpr DWORD ENGINE_ACTIVE_PLAYING = 1;
// Meant to play, but there is no sound device: it could not be opened, or it was lost. The position
// holds; the stream sounds as soon as a device can be had again.
constexpr DWORD ENGINE_ACTIVE_STALLED = 2;
constexpr DWORD ENGINE_ACTIVE_PAUSED = 3;

// What the 64-bit calls return on failure.
constexpr QWORD ENGINE_FAILED = ~QWORD(0);

// What a stream reports of itself. The player reads freq, chans and filename; the fields between them
// describe the decoded source and are filled for completeness.
struct BASS_CHANNELINFO {
    DWORD freq;            // source sample rate, Hz
    DWORD chans;           // source channel count
    DWORD flags;           // creation flags (always 0 here)
    DWORD codec;           // FFmpeg codec id of the source
    DWORD sourceBits;      // bits per sample of the source where it has a fixed width, else 0
    DWORD reserved1;
    DWORD reserved2;
    const char *filename;  // the stream's own copy of the path it was opened with; valid until it is freed
};

DWORD BASS_GetVersion();
// device -1 is the default output; window and dsguid are accepted and unused.
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void *window, const void *dsguid);
BOOL BASS_StreamFree(HSTREAM handle);
// Only from-file streams of a whole file: mem FALSE, offset 0, length 0. Returns 0 on any failure, and
// for anything but MP3, FLAC, APE, WAV or WMA audio (told by content, not name) within the ranges real
// audio has. Opening a file never makes the engine open another file, an address or a socket.
HSTREAM BASS_StreamCreateFile(BOOL mem, const void *file, QWORD offset, QWORD length, DWORD flags);
BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO *info);
QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode);
double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos);
QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos);
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);
BOOL BASS_ChannelPause(DWORD handle);
BOOL BASS_ChannelStop(DWORD handle);
DWORD BASS_ChannelIsActive(DWORD handle);
QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode);
BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode);
