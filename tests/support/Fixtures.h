// Test media made at test time from our own signals: WAV written here, the other formats encoded from
// it with the ffmpeg command line (MP3, FLAC, WMA) and jmac (APE).
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

namespace fixtures {

// One sample of channel `channel` at frame `frame`.
using Signal = std::function<int16_t(int64_t frame, int channel)>;

// A sine of `hz` at about half of full scale on every channel.
Signal tone(double hz, int rate);

// A sine whose pitch rises steadily from `fromHz` to `toHz` over `seconds`: the pitch heard tells the
// place in the file, whatever resampling the sound went through on its way.
Signal sweep(double fromHz, double toHz, double seconds, int rate);

// Frames that name their own index and are never zero: left 1 + i % 30000, right 1 + i / 30000.
// Lets a test read from captured audio exactly which source frames were played, and in what order.
Signal ramp();
int64_t rampIndex(int16_t left, int16_t right);  // -1 when the pair is not a ramp frame

bool writeWav(const QString &path, int rate, int channels, int64_t frames, const Signal &signal);

// Runs the ffmpeg command line on `input` with `args` before the output `outPath`. Empty on failure.
QString ffmpeg(const QString &input, const QStringList &args, const QString &outPath);

// Encodes a WAV into `format` ("mp3", "flac", "wma", "ape" or "wav", which copies). Empty on failure.
QString encode(const QString &wav, const QString &format, const QString &outPath);

// A tone or ramp file in `format` in `dir`, named `name`.<ext>. Empty on failure.
QString make(const QString &dir, const QString &name, const QString &format, int rate, int channels,
             double seconds, const Signal &signal);

// What a test file says about itself. `cover` is a picture file's bytes; empty fields are left out.
struct TagSet {
    QString title, artist, album;
    int track = 0;
    QByteArray cover;  // PNG or JPEG
};

// Writes `tags` into the file at `path` of `format` as the format's own tags do: ID3v2 (MP3), Vorbis
// comments (FLAC), ASF attributes (WMA), RIFF INFO (WAV), an APEv2 tag (APE). The cover goes into MP3,
// FLAC and APE, whose tags hold pictures. False on failure.
bool writeTags(const QString &path, const QString &format, const TagSet &tags);

// One item of an APEv2 tag, its value as raw bytes: `binary` for a picture ("name.jpg\0" then its bytes).
struct ApeItem {
    QByteArray key, value;
    bool binary = false;
};
// Appends an APEv2 tag (header, items, footer) to the file, which the MP3 and APE demuxers read at its end.
bool appendApeTag(const QString &path, const QList<ApeItem> &items);
// Appends an ID3v1 tag: its fields are raw bytes in whatever code page, as old taggers wrote them.
bool appendId3v1(const QString &path, const QByteArray &title, const QByteArray &artist, const QByteArray &album);

// A small PNG picture of one colour.
QByteArray pngPicture(int side = 16);

}  // namespace fixtures
