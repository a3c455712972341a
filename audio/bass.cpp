// The contract's functions over the engine. Conversions between bytes, frames and seconds live here.
#include "AudioApi.h"
#include "Engine.h"
#include "bass.h"

#include <cmath>

using audio::Engine;
using audio::Stream;

namespace {

// 2.4 in the high 16 bits, as the player requires; the low bits number our own revisions.
constexpr DWORD kVersion = 0x02040001;

// Positions beyond this many frames (over five years at 768 kHz) are no stream's.
constexpr double kMaxFrames = double(int64_t(1) << 47);

// Seconds to whole frames: exact inverse of frames / rate, and otherwise rounded down. -1 for seconds
// no stream reaches, rather than a count that wraps.
int64_t framesOf(double seconds, int rate) {
    double f = seconds * rate;
    // Written as a negated range so that NaN, which fails both comparisons, is turned away too.
    // The casts below then only see values from 0 to 2^47, which int64_t holds.
    if (!(f >= 0 && f < kMaxFrames)) return -1;
    double nearest = std::nearbyint(f);
    // A time that came from frames / rate can multiply back to just under the whole number, where
    // floor alone would lose a frame. So anything within a millionth of a whole frame counts as
    // that frame, and the rest rounds down: at 44100 Hz, 1.00001 s is 44100.441 frames and gives
    // 44100.
    return int64_t(std::fabs(f - nearest) < 1e-6 ? nearest : std::floor(f));
}

}  // namespace

DWORD BASS_GetVersion() { return kVersion; }

BOOL BASS_Init(int device, DWORD freq, DWORD, void *, const void *) {
    return Engine::instance().init(device, freq);
}

BOOL BASS_StreamFree(HSTREAM handle) { return Engine::instance().free(handle); }

HSTREAM BASS_StreamCreateFile(BOOL mem, const void *file, QWORD offset, QWORD length, DWORD) {
    // A memory source or a part of a file is refused outright, so a caller never gets a whole file
    // where it asked for a piece.
    if (mem || !file || offset != 0 || length != 0) return 0;
    std::string why;
    return Engine::instance().create(static_cast<const char *>(file), &why);
}

BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO *info) {
    if (!info) return FALSE;
    return Engine::instance().with(handle, [info](Stream &s) {
        const auto &src = s.source();
        *info = BASS_CHANNELINFO{DWORD(src.rate), DWORD(src.channels), 0, DWORD(src.codecId),
                                 DWORD(src.bitsPerSample), 0, 0, s.path().c_str()};
    });
}

QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode) {
    // Stays the result for any other mode, and when the engine has no stream to run the callback
    // on.
    QWORD bytes = ENGINE_FAILED;
    if (mode == ENGINE_POS_BYTES)
        Engine::instance().with(handle, [&](Stream &s) { bytes = QWORD(s.lengthFrames()) * s.frameBytes(); });
    return bytes;
}

double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos) {
    double seconds = -1;
    Engine::instance().with(handle, [&](Stream &s) {
        // Frame size times rate is the bytes in a second: stereo at 44100 Hz has 4 bytes a frame,
        // so 176400, and pos 352800 gives 2.0. Working in double keeps the fraction of a second.
        seconds = double(pos) / (double(s.frameBytes()) * s.source().rate);
    });
    return seconds;
}

QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos) {
    QWORD bytes = ENGINE_FAILED;
    if (!(pos >= 0)) return bytes;  // negative and NaN
    Engine::instance().with(handle, [&](Stream &s) {
        // Going through whole frames keeps the result a multiple of the frame size. In stereo at
        // 44100 Hz, 0.00003 s is 1.323 frames, so the answer is 4 bytes and not 5, which would
        // fall inside a frame.
        const int64_t frames = framesOf(pos, s.source().rate);
        // A -1 must not reach the cast: as a QWORD it would become a huge count instead of
        // ENGINE_FAILED.
        if (frames >= 0) bytes = QWORD(frames) * s.frameBytes();
    });
    return bytes;
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) {
    return Engine::instance().play(handle, restart);
}

BOOL BASS_ChannelPause(DWORD handle) { return Engine::instance().pause(handle); }

BOOL BASS_ChannelStop(DWORD handle) { return Engine::instance().stop(handle); }

DWORD BASS_ChannelIsActive(DWORD handle) {
    DWORD active = ENGINE_ACTIVE_STOPPED;
    // Playing is only noted in the callback and settled afterwards, because whether it reads as
    // playing or stalled depends on the engine's device and not on the stream.
    bool playing = false;
    Engine::instance().heard(handle, [&](Stream &s, int64_t heard) {
        switch (s.activityAt(heard)) {
        case audio::Activity::Playing: playing = true; break;
        case audio::Activity::Paused: active = ENGINE_ACTIVE_PAUSED; break;
        default: break;
        }
    });
    if (playing) active = Engine::instance().deviceFailed() ? ENGINE_ACTIVE_STALLED : ENGINE_ACTIVE_PLAYING;
    return active;
}

QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode) {
    QWORD bytes = ENGINE_FAILED;
    if (mode == ENGINE_POS_BYTES)
        Engine::instance().heard(handle, [&](Stream &s, int64_t heard) {
            // positionFrames turns the engine's heard count into a frame of this stream;
            // multiplying by the frame size gives a byte position that starts a frame.
            bytes = QWORD(s.positionFrames(heard)) * s.frameBytes();
        });
    return bytes;
}

BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) {
    // Another mode fails here without reaching the engine, so the stream keeps its place.
    return mode == ENGINE_POS_BYTES && Engine::instance().seek(handle, pos);
}

namespace {

// Puts the free functions behind the AudioApi interface, so code handed an AudioApi reaches the
// same engine. The leading :: in each call is needed: without it the name would find the member
// itself, which would then call itself without end.
class SystemAudio final : public AudioApi {
public:
    DWORD BASS_GetVersion() override { return ::BASS_GetVersion(); }
    BOOL BASS_Init(int device, DWORD freq, DWORD flags, void *window, const void *dsguid) override {
        return ::BASS_Init(device, freq, flags, window, dsguid);
    }
    BOOL BASS_StreamFree(HSTREAM handle) override { return ::BASS_StreamFree(handle); }
    HSTREAM BASS_StreamCreateFile(BOOL mem, const void *file, QWORD offset, QWORD length,
                                  DWORD flags) override {
        return ::BASS_StreamCreateFile(mem, file, offset, length, flags);
    }
    BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO *info) override {
        return ::BASS_ChannelGetInfo(handle, info);
    }
    QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode) override { return ::BASS_ChannelGetLength(handle, mode); }
    double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos) override {
        return ::BASS_ChannelBytes2Seconds(handle, pos);
    }
    QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos) override {
        return ::BASS_ChannelSeconds2Bytes(handle, pos);
    }
    BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) override { return ::BASS_ChannelPlay(handle, restart); }
    BOOL BASS_ChannelPause(DWORD handle) override { return ::BASS_ChannelPause(handle); }
    BOOL BASS_ChannelStop(DWORD handle) override { return ::BASS_ChannelStop(handle); }
    DWORD BASS_ChannelIsActive(DWORD handle) override { return ::BASS_ChannelIsActive(handle); }
    QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode) override {
        return ::BASS_ChannelGetPosition(handle, mode);
    }
    BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) override {
        return ::BASS_ChannelSetPosition(handle, pos, mode);
    }
    // Has no free function behind it and asks the engine directly. The result is null when the
    // callback does not run; otherwise the caller's shared pointer keeps the tags alive even after
    // the stream is freed.
    std::shared_ptr<const audio::Tags> ChannelGetTags(DWORD handle) override {
        std::shared_ptr<const audio::Tags> tags;
        Engine::instance().with(handle, [&tags](Stream &s) { tags = s.tags(); });
        return tags;
    }
};

}  // namespace

AudioApi &systemAudio() {
    // Built on the first call, which the language makes safe from several threads, and shared by
    // every caller. It holds no state of its own.
    static SystemAudio audio;
    return audio;
}
