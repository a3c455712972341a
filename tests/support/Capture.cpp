/*
 * Loads a raw capture whole into memory and measures it by plain scans over its frames: where
 * sound begins and ends, how it splits into runs, how strong one frequency is. A file that cannot
 * be opened gives an empty capture, in which the scans find no sound.
 */
#include "Capture.h"

#include <QFile>
#include <cmath>
#include <cstring>

Capture Capture::read(const QString &path) {
    Capture c;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return c;
    QByteArray bytes = file.readAll();
    c.samples.resize(size_t(bytes.size()) / 2);
    std::memcpy(c.samples.data(), bytes.constData(), c.samples.size() * 2);
    return c;
}

int64_t Capture::soundingFrames() const {
    int64_t n = 0;
    for (int64_t f = 0; f < frames(); ++f) n += left(f) != 0 || right(f) != 0;
    return n;
}

int64_t Capture::firstSounding() const {
    for (int64_t f = 0; f < frames(); ++f)
        if (left(f) != 0 || right(f) != 0) return f;
    return -1;
}

int64_t Capture::lastSounding() const {
    for (int64_t f = frames() - 1; f >= 0; --f)
        if (left(f) != 0 || right(f) != 0) return f;
    return -1;
}

std::vector<Capture::Run> Capture::soundingRuns(int64_t minGap) const {
    std::vector<Run> runs;
    for (int64_t f = 0; f < frames(); ++f) {
        if (left(f) == 0 && right(f) == 0) continue;
        // With minGap 3, sound at frames 5 and 7 makes one run [5, 8), since 7 - 6 is only 1
        // silent frame.
        if (runs.empty() || f - runs.back().end >= minGap) runs.push_back({f, f + 1});
        else runs.back().end = f + 1;
    }
    return runs;
}

double Capture::level(double hz, int64_t from, int64_t count, int channel) const {
    const double k = 2 * std::cos(2 * M_PI * hz / kRate);
    double s1 = 0, s2 = 0;
    for (int64_t f = from; f < from + count && f < frames(); ++f) {
        double s0 = (channel == 1 ? right(f) : left(f)) / 32768.0 + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    // Rounding can leave the power a hair below zero, which sqrt would turn into NaN. The divisor
    // stays `count` even when the capture ends sooner, so a window running past the end scores
    // lower.
    return 2 * std::sqrt(std::max(power, 0.0)) / double(count);
}
