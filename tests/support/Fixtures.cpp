#include "Fixtures.h"

#include <QFile>
#include <QProcess>
#include <QtEndian>
#include <cmath>
#include <vector>

namespace fixtures {

Signal tone(double hz, int rate) {
    return [hz, rate](int64_t frame, int) {
        return int16_t(std::lround(16000.0 * std::sin(2 * M_PI * hz * double(frame) / rate)));
    };
}

Signal sweep(double fromHz, double toHz, double seconds, int rate) {
    const double slope = (toHz - fromHz) / seconds;  // Hz per second
    return [=](int64_t frame, int) {
        const double t = double(frame) / rate;
        return int16_t(std::lround(16000.0 * std::sin(2 * M_PI * (fromHz * t + slope * t * t / 2))));
    };
}

Signal ramp() {
    return [](int64_t frame, int channel) {
        return int16_t(channel == 0 ? 1 + frame % 30000 : 1 + frame / 30000);
    };
}

int64_t rampIndex(int16_t left, int16_t right) {
    if (left < 1 || left > 30000 || right < 1) return -1;
    return int64_t(right - 1) * 30000 + (left - 1);
}

namespace {

void put16(QByteArray &b, uint16_t v) { b.append(char(v & 0xff)).append(char(v >> 8)); }
void put32(QByteArray &b, uint32_t v) { put16(b, v & 0xffff), put16(b, v >> 16); }

}  // namespace

bool writeWav(const QString &path, int rate, int channels, int64_t frames, const Signal &signal) {
    const uint32_t dataBytes = uint32_t(frames * channels * 2);
    QByteArray out;
    out.reserve(int(44 + dataBytes));
    out.append("RIFF");
    put32(out, 36 + dataBytes);
    out.append("WAVEfmt ");
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, uint16_t(channels));
    put32(out, uint32_t(rate));
    put32(out, uint32_t(rate * channels * 2));
    put16(out, uint16_t(channels * 2));
    put16(out, 16);
    out.append("data");
    put32(out, dataBytes);
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) put16(out, uint16_t(signal(i, c)));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(out) == out.size();
}

namespace {

bool run(const QString &program, const QStringList &args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

QString ffmpeg(const QString &input, const QStringList &args, const QString &outPath) {
    QStringList all{"-v", "error", "-y", "-i", input};
    all << args << outPath;
    return run("ffmpeg", all) && QFile::exists(outPath) ? outPath : QString();
}

QString encode(const QString &wav, const QString &format, const QString &outPath) {
    if (format == "wav") {
        QFile::remove(outPath);
        return QFile::copy(wav, outPath) ? outPath : QString();
    }
    if (format == "ape") return run("jmac", {"c2", wav, outPath}) && QFile::exists(outPath) ? outPath : QString();
    QStringList args;
    if (format == "mp3") args << "-c:a" << "libmp3lame" << "-b:a" << "128k";
    if (format == "wma") args << "-c:a" << "wmav2" << "-f" << "asf";
    if (format == "flac") args << "-c:a" << "flac";
    return ffmpeg(wav, args, outPath);
}

QString make(const QString &dir, const QString &name, const QString &format, int rate, int channels,
             double seconds, const Signal &signal) {
    QString wav = dir + "/" + name + ".source.wav";
    if (!writeWav(wav, rate, channels, std::llround(seconds * rate), signal)) return {};
    QString out = encode(wav, format, dir + "/" + name + "." + format);
    QFile::remove(wav);
    return out;
}

}  // namespace fixtures
