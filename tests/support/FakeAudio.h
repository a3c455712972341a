// A scripted stand-in for the engine: answers as told and writes down every call, in order.
#pragma once

#include "AudioApi.h"

#include <QByteArray>
#include <QStringList>
#include <functional>
#include <map>
#include <set>

class FakeAudio : public AudioApi {
public:
    DWORD version = 0x02040000;
    BOOL initResult = TRUE;
    // No sound device: a play fails and leaves the stream stalled, meant to play, as the engine does.
    bool noDevice = false;
    // The handle a creation returns for a path; by default a new one from 100 on for any path.
    std::function<HSTREAM(const QByteArray &path)> create;
    std::map<HSTREAM, double> lengthSeconds;  // default 60 s
    std::map<HSTREAM, DWORD> active;          // what IsActive answers; play, pause and stop set it
    std::map<HSTREAM, double> positionSeconds;  // what GetPosition answers; default 0
    std::set<HSTREAM> freed;
    std::map<HSTREAM, audio::Tags> tags;      // what the files' tags say; none by default
    struct Format {
        DWORD freq = 44100, chans = 2;
    };
    std::map<HSTREAM, Format> formats;       // what GetInfo answers; default 44100 Hz stereo
    std::map<HSTREAM, QByteArray> names;     // the file name text GetInfo points at, as long as the stream lives
    QStringList calls;                        // "Create(a.mp3)", "Play(100)", ...

    static constexpr double kBytesPerSecond = 44100 * 4;
    HSTREAM nextHandle = 100;

    DWORD BASS_GetVersion() override { return calls << "GetVersion", version; }
    BOOL BASS_Init(int, DWORD, DWORD, void *, const void *) override { return calls << "Init", initResult; }
    BOOL BASS_StreamFree(HSTREAM h) override {
        calls << QString("Free(%1)").arg(h);
        active.erase(h);
        if (auto it = names.find(h); it != names.end()) it->second.fill('#');  // what freed memory may hold
        return freed.insert(h).second && h != 0;
    }
    HSTREAM BASS_StreamCreateFile(BOOL, const void *file, QWORD, QWORD, DWORD) override {
        QByteArray path(static_cast<const char *>(file));
        calls << "Create(" + QString::fromUtf8(path.mid(path.lastIndexOf('/') + 1)) + ")";
        const HSTREAM h = create ? create(path) : nextHandle++;
        if (h >= 45) names[h] = path;
        return h;
    }
    BOOL BASS_ChannelGetInfo(DWORD h, BASS_CHANNELINFO *info) override {
        calls << QString("GetInfo(%1)").arg(h);
        if (!live(h)) return FALSE;
        const Format f = formats.count(h) ? formats[h] : Format{};
        *info = BASS_CHANNELINFO{f.freq, f.chans, 0, 0, 16, 0, 0, names.count(h) ? names[h].constData() : nullptr};
        return TRUE;
    }
    QWORD BASS_ChannelGetLength(DWORD h, DWORD) override {
        calls << QString("GetLength(%1)").arg(h);
        if (!live(h)) return ENGINE_FAILED;
        auto it = lengthSeconds.find(h);
        return QWORD((it == lengthSeconds.end() ? 60.0 : it->second) * kBytesPerSecond);
    }
    double BASS_ChannelBytes2Seconds(DWORD h, QWORD pos) override { return live(h) ? double(pos) / kBytesPerSecond : -1; }
    QWORD BASS_ChannelSeconds2Bytes(DWORD h, double pos) override {
        return live(h) && pos >= 0 ? QWORD(pos * kBytesPerSecond) : ENGINE_FAILED;
    }
    BOOL BASS_ChannelPlay(DWORD h, BOOL restart) override {
        calls << QString(restart ? "Play(%1,restart)" : "Play(%1)").arg(h);
        return set(h, noDevice ? ENGINE_ACTIVE_STALLED : ENGINE_ACTIVE_PLAYING) && !noDevice;
    }
    BOOL BASS_ChannelPause(DWORD h) override { return calls << QString("Pause(%1)").arg(h), set(h, ENGINE_ACTIVE_PAUSED); }
    BOOL BASS_ChannelStop(DWORD h) override { return calls << QString("Stop(%1)").arg(h), set(h, ENGINE_ACTIVE_STOPPED); }
    DWORD BASS_ChannelIsActive(DWORD h) override {
        auto it = active.find(h);
        return it == active.end() ? ENGINE_ACTIVE_STOPPED : it->second;
    }
    QWORD BASS_ChannelGetPosition(DWORD h, DWORD) override {
        if (!live(h)) return ENGINE_FAILED;
        auto it = positionSeconds.find(h);
        return QWORD((it == positionSeconds.end() ? 0.0 : it->second) * kBytesPerSecond);
    }
    BOOL BASS_ChannelSetPosition(DWORD h, QWORD pos, DWORD) override {
        return calls << QString("SetPosition(%1,%2)").arg(h).arg(pos), live(h) && pos != ENGINE_FAILED;
    }
    std::shared_ptr<const audio::Tags> ChannelGetTags(DWORD h) override {
        if (!live(h)) return nullptr;
        auto it = tags.find(h);
        return std::make_shared<const audio::Tags>(it == tags.end() ? audio::Tags{} : it->second);
    }

    QStringList take() { return std::exchange(calls, {}); }

private:
    // Handles this stand-in never made, or has freed, are refused, as the engine refuses them.
    bool live(HSTREAM h) const { return names.count(h) && !freed.count(h); }
    BOOL set(HSTREAM h, DWORD state) {
        if (!live(h)) return FALSE;
        active[h] = state;
        return TRUE;
    }
};
