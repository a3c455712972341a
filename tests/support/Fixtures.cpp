/*
 * Builds test media in steps: a signal is a function from frame and channel to a sample,
 * writeWav() turns it into a WAV file, and encode() hands that file to an outside program. Tags
 * are added afterwards, either by rewriting the file through ffmpeg or by appending raw tag bytes
 * to its end. Failures are passed up as false or an empty path, so a caller has to check the
 * result before it uses the file.
 */
#include "Fixtures.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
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
        // The phase is the integral of the rising pitch, hence the half: 100 to 300 Hz over 2 s
        // has slope 100 and reaches 200 + 200 = 400 cycles, a mean of 200 Hz. Multiplying the
        // pitch of the moment by t would make it rise twice as fast.
        return int16_t(std::lround(16000.0 * std::sin(2 * M_PI * (fromHz * t + slope * t * t / 2))));
    };
}

Signal ramp() {
    return [](int64_t frame, int channel) {
        return int16_t(channel == 0 ? 1 + frame % 30000 : 1 + frame / 30000);
    };
}

// Undoes ramp(): frame 65000 is left 5001 and right 3, and comes back as 2 * 30000 + 5000.
int64_t rampIndex(int16_t left, int16_t right) {
    if (left < 1 || left > 30000 || right < 1) return -1;
    return int64_t(right - 1) * 30000 + (left - 1);
}

namespace {

// Writes the low byte first by shifting, so the files come out little-endian on any host.
void put16(QByteArray &b, uint16_t v) { b.append(char(v & 0xff)).append(char(v >> 8)); }
void put32(QByteArray &b, uint32_t v) { put16(b, v & 0xffff), put16(b, v >> 16); }

}  // namespace

bool writeWav(const QString &path, int rate, int channels, int64_t frames, const Signal &signal) {
    const uint32_t dataBytes = uint32_t(frames * channels * 2);
    QByteArray out;
    out.reserve(int(44 + dataBytes));
    out.append("RIFF");
    // The RIFF size leaves out its own 8 leading bytes: 44 of header less 8 is 36.
    put32(out, 36 + dataBytes);
    out.append("WAVEfmt ");
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, uint16_t(channels));
    put32(out, uint32_t(rate));
    // Bytes per second, then bytes per frame: 176400 and 4 for 44100 Hz stereo.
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
    // A program that cannot be started, crashes, returns non-zero or takes over two minutes counts
    // as failed.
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
        // QFile::copy refuses to overwrite, so a file left from before has to go first.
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
    // The extra ".source" keeps the input apart from the output when `format` is "wav"; encode()
    // would otherwise delete the file it is about to copy.
    QString wav = dir + "/" + name + ".source.wav";
    if (!writeWav(wav, rate, channels, std::llround(seconds * rate), signal)) return {};
    QString out = encode(wav, format, dir + "/" + name + "." + format);
    QFile::remove(wav);
    return out;
}

namespace {

bool appendBytes(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}

// Header and footer are the same 32 bytes but for one flag bit. The size field leaves the header
// out: items of 100 bytes give 132.
QByteArray apeHeader(uint32_t itemBytes, uint32_t count, bool header) {
    QByteArray b("APETAGEX");
    put32(b, 2000);
    put32(b, itemBytes + 32);  // items and footer
    put32(b, count);
    put32(b, 0x80000000u | (header ? 0x20000000u : 0));  // has a header; this is it, or the footer
    b.append(8, '\0');
    return b;
}

}  // namespace

bool appendApeTag(const QString &path, const QList<ApeItem> &items) {
    QByteArray body;
    for (const ApeItem &item : items) {
        // The length counts the value alone; the key has no length and ends at its zero byte.
        put32(body, uint32_t(item.value.size()));
        put32(body, item.binary ? 2u : 0u);
        body.append(item.key).append('\0').append(item.value);
    }
    const auto count = uint32_t(items.size());
    return appendBytes(path, apeHeader(uint32_t(body.size()), count, true) + body +
                                 apeHeader(uint32_t(body.size()), count, false));
}

bool appendId3v1(const QString &path, const QByteArray &title, const QByteArray &artist, const QByteArray &album) {
    // Cuts or pads each field to its fixed width, because readers find this tag by counting 128
    // bytes back from the end: 3 + 3 * 30 + 4 + 30 + 1.
    const auto field = [](const QByteArray &v, int n) { return v.left(n).leftJustified(n, '\0'); };
    QByteArray tag = "TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field("2024", 4) +
                     field({}, 30);
    tag.append(char(12));  // genre: Other
    return appendBytes(path, tag);
}

QByteArray pngPicture(int side) {
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

bool writeTags(const QString &path, const QString &format, const TagSet &tags) {
    if (format == "ape") {
        QList<ApeItem> items;
        if (!tags.title.isEmpty()) items.append({"Title", tags.title.toUtf8()});
        if (!tags.artist.isEmpty()) items.append({"Artist", tags.artist.toUtf8()});
        if (!tags.album.isEmpty()) items.append({"Album", tags.album.toUtf8()});
        if (tags.track) items.append({"Track", QByteArray::number(tags.track)});
        // The zero between name and picture is added as an array of one byte, since a zero inside
        // a plain literal would end the text there.
        if (!tags.cover.isEmpty()) items.append({"Cover Art (Front)", "cover.png" + QByteArray(1, '\0') + tags.cover, true});
        return appendApeTag(path, items);
    }
    // ffmpeg cannot write over the file it is reading, so the tagged copy goes beside it, with the
    // extension last so that the container can be told from the name.
    const QString out = path + ".tagged." + format;
    const QString cover = path + ".cover.png";
    const bool withCover = !tags.cover.isEmpty() && (format == "mp3" || format == "flac");
    QStringList args{"-v", "error", "-y", "-i", path};
    if (withCover) {
        QFile file(cover);
        if (!file.open(QIODevice::WriteOnly) || file.write(tags.cover) != tags.cover.size()) return false;
        file.close();
        // Takes only the sound from the first input and the picture from the second, so a cover
        // already in the file is not carried over.
        args << "-i" << cover << "-map" << "0:a" << "-map" << "1:v" << "-disposition:v" << "attached_pic";
    }
    // Copies the encoded streams as they are, so tagging does not cost the sound another lossy
    // encoding.
    args << "-c" << "copy";
    if (!tags.title.isEmpty()) args << "-metadata" << "title=" + tags.title;
    if (!tags.artist.isEmpty()) args << "-metadata" << "artist=" + tags.artist;
    if (!tags.album.isEmpty()) args << "-metadata" << "album=" + tags.album;
    if (tags.track) args << "-metadata" << QString("track=%1").arg(tags.track);
    if (format == "wma") args << "-f" << "asf";
    args << out;
    const bool ok = run("ffmpeg", args) && QFile::exists(out);
    QFile::remove(cover);
    // The original is removed only once the tagged copy exists, and before the rename, which does
    // not replace an existing file.
    return ok && QFile::remove(path) && QFile::rename(out, path);
}

}  // namespace fixtures
