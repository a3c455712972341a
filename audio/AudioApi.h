// The engine as the player holds it: an interface with the contract's fourteen calls, so that tests can
// hand the player a scripted stand-in. systemAudio() forwards to the real engine.
//
// Units: handles are unsigned 32-bit; positions and lengths are bytes of the stream's own 16-bit PCM
// (frames x channels x 2, at the source's rate), mode 0 (ENGINE_POS_BYTES) being the only mode; seconds
// are doubles. Every call may come from any thread; the engine serialises them. A call on 0, on a
// failed or freed handle, or on one never issued does nothing and fails (FALSE, 0, ENGINE_FAILED or -1).
#pragma once

#include "Tags.h"
#include "bass.h"

#include <memory>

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
    // engine, never on the caller's thread, once it has ended: returns in microseconds whatever the
    // decoder was doing, and a decoder stuck for good in a read holds back nothing else.
    virtual BOOL BASS_StreamFree(HSTREAM handle) = 0;
    // Opens the file at the path's bytes (mem FALSE, offset 0, length 0 only) and returns a handle, or 0.
    // Reads the headers and decodes the first frame (the probe, and at most 512 packets) of one regular
    // file, never a FIFO, device or URL, on a thread of its own, and waits for that at most two seconds:
    // a file that does not answer in that time is 0, and while its read stays stuck a create of it is 0
    // at once; so is every create on its file system while that does not answer either.
    virtual HSTREAM BASS_StreamCreateFile(BOOL mem, const void *file, QWORD offset, QWORD length,
                                          DWORD flags) = 0;
    // Fills `info`: source rate (Hz), channels, and the path, which stays valid until the stream is
    // freed. Never blocks.
    virtual BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO *info) = 0;
    // The stream's length in bytes, as known now: where the file records a count it agrees with, that
    // count; else an estimate that stays at least two seconds beyond what has been decoded, so that a
    // position compared with it in whole seconds never reaches it before the sound ends. Once decoding
    // has reached the end, what the file held, whatever its header said. Never 0 for an open stream.
    // Never blocks.
    virtual QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode) = 0;
    // Bytes to seconds and back, for this stream's format; seconds to bytes rounds down to a whole frame,
    // and is the exact inverse of bytes to seconds; seconds beyond any stream's reach (2^47 frames) give
    // ENGINE_FAILED rather than a count that wraps. Arithmetic only.
    virtual double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos) = 0;
    virtual QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos) = 0;
    // Plays: resumes where it stood, or from the start when `restart` or when it had ended. Asks for the
    // device if none is open, which opens on the engine's output thread (giving the stream up to 200 ms
    // to decode, so that the first buffer holds sound): returns at once. FALSE when the device is known
    // to be missing (its open failed, it was lost, or the server has left an open unanswered for a
    // second): the stream is then stalled and sounds as soon as the engine gets a device (it retries
    // once a second).
    virtual BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) = 0;
    // Pauses a playing stream, holding its position; FALSE unless it was playing. Never blocks.
    virtual BOOL BASS_ChannelPause(DWORD handle) = 0;
    // Stops, holding the position; an ended stream stays ended. Never blocks.
    virtual BOOL BASS_ChannelStop(DWORD handle) = 0;
    // ENGINE_ACTIVE_STOPPED (0: stopped, ended, failed, freed), _PLAYING (1), _STALLED (2: meant to
    // play, no sound device, or an open the server leaves unanswered) or _PAUSED (3). A stream whose
    // file stops answering mid-play fails after four seconds without data. Never blocks.
    virtual DWORD BASS_ChannelIsActive(DWORD handle) = 0;
    // Bytes heard: what the device took before its latest buffer (at most 93 ms behind the sound), or
    // where the latest seek goes until its sound has been taken. Never blocks.
    virtual QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode) = 0;
    // Moves the position: a request the decoder carries out, so it returns at once; audio decoded
    // before it is never heard. FALSE beyond the length.
    virtual BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) = 0;

    // Beside the contract, for the desktop's media controls: what the stream's file says about itself,
    // cleaned (Tags.h), read when it was opened; null for a handle that names no stream. Never blocks.
    virtual std::shared_ptr<const audio::Tags> ChannelGetTags(DWORD handle) {
        (void)handle;
        return nullptr;
    }
};

// The process's real engine, behind the interface. Lives for the whole run.
AudioApi &systemAudio();
