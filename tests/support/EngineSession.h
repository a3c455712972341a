// The real engine in a test: one output device on SDL's disk driver, writing what it plays to its own
// capture file, and the small steps every engine test takes.
#pragma once

#include "Engine.h"
#include "bass.h"
#include "support/Capture.h"
#include "support/Fixtures.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <vector>

constexpr int kDeviceRate = 44100;

// The engine initialised for one test; finish() closes the device and reads what it was sent.
class Session {
public:
    explicit Session(const QString &path) : path_(path) {
        qputenv("SDL_DISKAUDIOFILE", path.toLocal8Bit());
        ok = BASS_Init(-1, kDeviceRate, 0, nullptr, nullptr);
    }
    ~Session() { audio::Engine::instance().shutdown(); }
    Capture finish() {
        audio::Engine::instance().shutdown();
        return Capture::read(path_);
    }
    qint64 bytesWritten() const { return QFileInfo(path_).size(); }
    bool ok = false;

private:
    QString path_;
};

// Streams made while it lives decode in the test's own process, where a test can break their reads from
// inside (by putting a pipe in place of the file's descriptor), as no test can reach into a decoder's.
struct DecodingHere {
    DecodingHere() { audio::Engine::decodeInProcess(true); }
    ~DecodingHere() { audio::Engine::decodeInProcess(false); }
};

inline HSTREAM open(const QString &path) {
    QByteArray bytes = QFile::encodeName(path);
    return BASS_StreamCreateFile(FALSE, bytes.constData(), 0, 0, 0);
}

inline bool waitEnded(HSTREAM h, int ms = 20000) {
    return QTest::qWaitFor([h] { return BASS_ChannelIsActive(h) == ENGINE_ACTIVE_STOPPED; }, ms);
}

inline int64_t positionFrames(HSTREAM h, int frameBytes) {
    return int64_t(BASS_ChannelGetPosition(h, ENGINE_POS_BYTES) / QWORD(frameBytes));
}

// The ramp frames in a capture, in the order they were heard, silence left out.
inline std::vector<int64_t> heardRamp(const Capture &c) {
    std::vector<int64_t> out;
    for (int64_t f = 0; f < c.frames(); ++f)
        if (c.left(f) != 0 || c.right(f) != 0) out.push_back(fixtures::rampIndex(c.left(f), c.right(f)));
    return out;
}

// What the engine holds of a stream beyond the contract: its activity, Failed included.
inline audio::Activity activityOf(HSTREAM h) {
    audio::Activity a = audio::Activity::Stopped;
    audio::Engine::instance().with(h, [&](audio::Stream &s) { a = s.activity(); });
    return a;
}
