// The engine as the player holds it: an interface with the contract's fourteen calls, so that tests can
// hand the player a scripted stand-in. systemAudio() forwards to the real engine.
#pragma once

#include "bass.h"

class AudioApi {
public:
    virtual ~AudioApi() = default;
    virtual DWORD BASS_GetVersion() = 0;
    virtual BOOL BASS_Init(int device, DWORD freq, DWORD flags, void *window, const void *dsguid) = 0;
    virtual BOOL BASS_StreamFree(HSTREAM handle) = 0;
    virtual HSTREAM BASS_StreamCreateFile(BOOL mem, const void *file, QWORD offset, QWORD length,
                                          DWORD flags) = 0;
    virtual BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO *info) = 0;
    virtual QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode) = 0;
    virtual double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos) = 0;
    virtual QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos) = 0;
    virtual BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) = 0;
    virtual BOOL BASS_ChannelPause(DWORD handle) = 0;
    virtual BOOL BASS_ChannelStop(DWORD handle) = 0;
    virtual DWORD BASS_ChannelIsActive(DWORD handle) = 0;
    virtual QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode) = 0;
    virtual BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) = 0;
};

// The process's real engine, behind the interface. Lives for the whole run.
AudioApi &systemAudio();
