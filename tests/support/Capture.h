// Reading what the engine sent to SDL's disk driver: raw interleaved signed 16-bit stereo.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

struct Capture {
    static constexpr int kRate = 44100;
    std::vector<int16_t> samples;  // interleaved stereo

    static Capture read(const QString &path);
    int64_t frames() const { return int64_t(samples.size() / 2); }
    int16_t left(int64_t f) const { return samples[size_t(f) * 2]; }
    int16_t right(int64_t f) const { return samples[size_t(f) * 2 + 1]; }

    // Frames whose two samples are not both zero.
    int64_t soundingFrames() const;
    int64_t firstSounding() const;  // -1 when all is silence
    int64_t lastSounding() const;

    // The stretches of sound, [first, last + 1), that at least `minGap` silent frames keep apart.
    struct Run {
        int64_t begin, end;
    };
    std::vector<Run> soundingRuns(int64_t minGap) const;

    // Strength of a frequency in the left channel (or the right, `channel` 1) over [from, from + count),
    // by the Goertzel filter, normalised so a full-scale sine scores about 1.
    double level(double hz, int64_t from, int64_t count, int channel = 0) const;
};
