// A scripted stand-in for the engine: answers as told and writes down every call, in order.
#pragma once

#include "AudioApi.h"

#include <QByteArray>
#include <QStringList>
#include <functional>
#include <map>

class FakeAudio : public AudioApi {
public:
    DWORD version = 0x02040000;
    BOOL initResult = TRUE;
    // The handle a creation returns for a path; by default a new one from 100 on for any path.
    std::function<HSTREAM(const QByteArray &path)> create;
    std::map<HSTREAM, double> lengthSeconds;  // default 60 s
    std::map<HSTREAM, DWORD> active;          // what IsActive answers; default playing once played
    QStringList calls;                        // "Create(a.mp3)", "Play(100)", ...

    static constexpr double kBytesPerSecond = 44100 * 4;
    HSTREAM nextHandle = 100;

    DWORD BASS_GetVersion() override { return calls << "GetVersion", version; }
    BOOL BASS_Init(int, DWORD, DWORD, void *, const void *) override { return calls << "Init", initResult; }
    BOOL BASS_StreamFree(HSTREAM h) override { return calls << QString("Free(%1)").arg(h), TRUE; }
    HSTREAM BASS_StreamCreateFile(BOOL, const void *file, QWORD, QWORD, DWORD) override {
        QByteArray path(static_cast<const char *>(file));
        calls << "Create(" + QString::fromUtf8(path.mid(path.lastIndexOf('/') + 1)) + ")";
        return create ? create(path) : nextHandle++;
    }
    BOOL BASS_ChannelGetInfo(DWORD h, BASS_CHANNELINFO *info) override {
        calls << QString("GetInfo(%1)").arg(h);
        *info = BASS_CHANNELINFO{44100, 2, 0, 0, 16, 0, 0, "fake"};
        return TRUE;
    }
    QWORD BASS_ChannelGetLength(DWORD h, DWORD) override {
        calls << QString("GetLength(%1)").arg(h);
        auto it = lengthSeconds.find(h);
        return QWORD((it == lengthSeconds.end() ? 60.0 : it->second) * kBytesPerSecond);
    }
    double BASS_ChannelBytes2Seconds(DWORD, QWORD pos) override { return double(pos) / kBytesPerSecond; }
    QWORD BASS_ChannelSeconds2Bytes(DWORD, double pos) override { return QWORD(pos * kBytesPerSecond); }
    BOOL BASS_ChannelPlay(DWORD h, BOOL) override {
        calls << QString("Play(%1)").arg(h);
        active.try_emplace(h, ENGINE_ACTIVE_PLAYING);
        return TRUE;
    }
    BOOL BASS_ChannelPause(DWORD h) override { return calls << QString("Pause(%1)").arg(h), TRUE; }
    BOOL BASS_ChannelStop(DWORD h) override { return calls << QString("Stop(%1)").arg(h), TRUE; }
    DWORD BASS_ChannelIsActive(DWORD h) override {
        auto it = active.find(h);
        return it == active.end() ? ENGINE_ACTIVE_STOPPED : it->second;
    }
    QWORD BASS_ChannelGetPosition(DWORD, DWORD) override { return 0; }
    BOOL BASS_ChannelSetPosition(DWORD h, QWORD pos, DWORD) override {
        return calls << QString("SetPosition(%1,%2)").arg(h).arg(pos), TRUE;
    }

    QStringList take() { return std::exchange(calls, {}); }
};
