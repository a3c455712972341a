// The engine as the player holds it: an interface with the contract's fourteen calls, so that tests can
// hand the player a scripted stand-in. systemAudio() forwards to the real engine.
//
// Units: handles are unsigned 32-bit; positions and lengths are bytes of the stream's own 16-bit PCM
// (frames x channels x 2, at the source's rate), mode 0 (ENGINE_POS_BYTES) being the only mode; seconds
// are doubles. Every call may come from any thread; the engine serialises them. A call on 0, on a
// failed or freed handle, or on one never issued does nothing and fails (FALSE, 0, ENGINE_FAILED or -1).
#pragma once

#include "bass.h"

class AudioApi {
public:
    virtual ~AudioApi() = default;
    // The engine's version: 2.4 (0x0204) in the high 16 bits. Never blocks.
    virtual DWORD BASS_GetVersion() = 0;
    // Readies sound output on device -1 at `freq` Hz; the device itself opens at the first play. Blocks
    // while SDL's audio starts (a backend loads, the sound server is reached: milliseconds). FALSE without
    // a sound system, or when ready already. flags, window and dsguid are unused.
    virtual BOOL BASS_Init(int device, DWORD freq, DWORD flags, void *window, const void *dsguid) = 0;
    // Takes the stream out of the mix at once. Its decoder is interrupted and its thread joined by the
    // engine, never on the caller's thread: returns in microseconds whatever the decoder was doing.
    virtual BOOL BASS_StreamFree(HSTREAM handle) = 0;
    // Opens the file at the path's bytes (mem FALSE, offset 0, length 0 only) and returns a handle, or 0.
    // Blocks while it reads the headers and decodes the first frame, on the caller's thread: a bounded
    // read (the probe, and at most 512 packets) of one regular file, never a FIFO, device or URL.
    virtual HSTREAM BASS_StreamCreateFile(BOOL mem, const void *file, QWORD offset, QWORD length,
                                          DWORD flags) = 0;
    // Fills `info`: source rate (Hz), channels, and the path, which stays valid until the stream is
    // freed. Never blocks.
    virtual BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO *info) = 0;
    // The stream's length in bytes: exact where the file records a count it agrees with, else an
    // estimate; never 0 for an open stream. Never blocks.
    virtual QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode) = 0;
    // Bytes to seconds and back, for this stream's format; seconds to bytes rounds down to a whole frame,
    // and is the exact inverse of bytes to seconds. Arithmetic only.
    virtual double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos) = 0;
    virtual QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos) = 0;
    // Plays: resumes where it stood, or from the start when `restart` or when it had ended. Asks for the
    // device if none is open and waits up to 1.5 s for it; the first open waits up to 200 ms more for
    // decoded sound, so that the first buffer holds sound. FALSE when no device could be opened: the
    // stream is then stalled and sounds as soon as the engine gets a device (it retries once a second).
    virtual BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) = 0;
    // Pauses a playing stream, holding its position; FALSE unless it was playing. Never blocks.
    virtual BOOL BASS_ChannelPause(DWORD handle) = 0;
    // Stops, holding the position; an ended stream stays ended. Never blocks.
    virtual BOOL BASS_ChannelStop(DWORD handle) = 0;
    // ENGINE_ACTIVE_STOPPED (0: stopped, ended, failed, freed), _PLAYING (1), _STALLED (2: meant to
    // play, no sound device) or _PAUSED (3). Never blocks.
    virtual DWORD BASS_ChannelIsActive(DWORD handle) = 0;
    // Bytes heard: what the device took before its latest buffer (at most 93 ms behind the sound), or
    // where the latest seek goes until its sound has been taken. Never blocks.
    virtual QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode) = 0;
    // Moves the position: a request the decoder carries out, so it returns at once; audio decoded
    // before it is never heard. FALSE beyond the length.
    virtual BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) = 0;
};

// The process's real engine, behind the interface. Lives for the whole run.
AudioApi &systemAudio();
