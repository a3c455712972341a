// The engine against what a music folder may hold besides music: files that would make it reach the
// network or other files, headers that would size memory or time, channel counts beyond any layout,
// reads that fail, seeks that fail, files joined or missing their length, and decoders that hang.
#include "AudioApi.h"
#include "Decoder.h"
#include "Engine.h"
#include "bass.h"
#include "support/Descriptors.h"
#include "support/EngineSession.h"
#include "support/Fixtures.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A string literal's bytes, NULs inside it included.
template <size_t N> QByteArray raw(const char (&literal)[N]) { return QByteArray(literal, N - 1); }

int socketCount() { return int(descriptorTargets().filter(QRegularExpression("^socket:")).size()); }

// Makes every later read of `path` by the engine fail as a pulled disk's would, and every seek fail:
// the write end of a pipe takes its descriptor's place.
bool breakReads(const QString &path) {
    int fd = descriptorOf(path), pipeFds[2];
    if (fd < 0 || pipe(pipeFds) != 0) return false;
    bool ok = dup2(pipeFds[1], fd) == fd;
    close(pipeFds[0]);
    close(pipeFds[1]);
    return ok;
}

void patch(const QString &path, qint64 offset, const QByteArray &bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.seek(offset));
    QCOMPARE(f.write(bytes), bytes.size());
}

// What this thread has read with read() and its kin since it started (the kernel's count, which
// counts nothing the other threads read); -1 where the kernel does not keep it.
qint64 bytesReadByThisThread() {
    QFile io("/proc/thread-self/io");
    if (!io.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar:")) return line.mid(6).trimmed().toLongLong();
    return -1;
}

QByteArray le16(quint16 v) {
    QByteArray b(2, 0);
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray le32(quint32 v) {
    QByteArray b(4, 0);
    qToLittleEndian(v, b.data());
    return b;
}

void write(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The length the engine reports for `file`, in seconds; -1 when it does not open it.
double reportedLength(const QString &file) {
    const HSTREAM h = open(file);
    return h >= 45 ? BASS_ChannelBytes2Seconds(h, BASS_ChannelGetLength(h, ENGINE_POS_BYTES)) : -1;
}

// A TCP listener on loopback that never answers: what a manifest's address would reach.
struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 8) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    bool reached() const {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) close(c);
        return c >= 0;
    }
};

// Notes whether anything opens `path`.
struct OpenWatch {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    explicit OpenWatch(const QString &path) { inotify_add_watch(fd, QFile::encodeName(path).constData(), IN_OPEN); }
    ~OpenWatch() { close(fd); }
    bool opened() const {
        char buffer[4096];
        return read(fd, buffer, sizeof buffer) > 0;
    }
};

}  // namespace

class TestHostile : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString path(const QString &name) const { return dir_.filePath(name); }
    QString capture() const { return dir_.filePath(QString(QTest::currentTestFunction()) + ".raw"); }
    QString wav(const QString &name, int rate, int channels, double seconds, const fixtures::Signal &signal) {
        const QString p = path(name);
        return fixtures::writeWav(p, rate, channels, std::llround(seconds * rate), signal) ? p : QString();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        qputenv("SDL_AUDIODRIVER", "disk");
        qputenv("SDL_DISKAUDIODELAY", "20");  // 4.6 times faster than real time
    }

    // Each row is a file that must be refused: quickly, without a socket, a connection or another
    // file opened on its behalf, and without a crash.
    void refusesWhatIsNotThePlayersAudio_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::newRow("stream description binding UDP ports") << "sdp.mp3" << "sdp";
        QTest::newRow("DASH manifest naming a web address") << "dash.wma" << "dash";
        QTest::newRow("HLS playlist naming a local file") << "hls.mp3" << "hls";
        QTest::newRow("concat script naming a file beside it") << "concat.wav" << "concat";
        QTest::newRow("16 planar channels of Vorbis") << "vorbis16.flac" << "vorbis16";
        QTest::newRow("FLAC inside Matroska") << "mka.flac" << "matroska";
        QTest::newRow("WAV claiming 3 Hz") << "rate3.wav" << "rate3";
        QTest::newRow("WAV claiming 500 MHz") << "rate500M.wav" << "rate500M";
        QTest::newRow("WAV claiming 100 channels") << "chans100.wav" << "chans100";
    }
    void refusesWhatIsNotThePlayersAudio() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        const QString other = wav("other.wav", 44100, 2, 0.5, fixtures::tone(440, 44100));
        const QString source = wav("source.wav", 44100, 2, 0.5, fixtures::tone(440, 44100));
        Listener listener;
        QVERIFY(listener.port > 0);
        const QString file = path(name);
        if (kind == "sdp")
            write(file, "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                        "m=audio 46000 RTP/AVP 0\r\n");
        if (kind == "dash")
            write(file, QString("<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                                "type=\"static\" mediaPresentationDuration=\"PT10S\" minBufferTime=\"PT1S\" "
                                "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period>"
                                "<AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"a\" bandwidth=\"1000\">"
                                "<BaseURL>http://127.0.0.1:%1/a.mp4</BaseURL></Representation></AdaptationSet>"
                                "</Period></MPD>\n").arg(listener.port).toUtf8());
        if (kind == "hls")
            write(file, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + QFile::encodeName(other) +
                            "\n#EXT-X-ENDLIST\n");
        // A relative name, as a script would hold: it resolves against the working folder, the music's.
        if (kind == "concat") write(file, "ffconcat version 1.0\nfile 'other.wav'\n");
        if (kind == "vorbis16") {
            const QString sixteen = wav("sixteen.wav", 44100, 16, 0.5, fixtures::tone(440, 44100));
            QVERIFY(!fixtures::ffmpeg(sixteen, {"-c:a", "libvorbis", "-f", "ogg"}, file).isEmpty());
        }
        if (kind == "matroska") QVERIFY(!fixtures::ffmpeg(source, {"-c:a", "flac", "-f", "matroska"}, file).isEmpty());
        if (kind.startsWith("rate")) {
            QVERIFY(QFile::copy(source, file));
            patch(file, 24, le32(kind == "rate3" ? 3 : 500000000));
        }
        if (kind == "chans100") QVERIFY(fixtures::writeWav(file, 44100, 100, 4410, fixtures::tone(440, 44100)));

        const QString workingFolder = QDir::currentPath();
        QDir::setCurrent(dir_.path());
        auto back = qScopeGuard([&] { QDir::setCurrent(workingFolder); });
        Session session(capture());
        QVERIFY(session.ok);
        // The decoders' parent started, and the streams it served gone: only what the create leaves counts.
        BASS_StreamFree(open(other));
        audio::Engine::instance().drainFreed();
        OpenWatch watch(other);
        const int socketsBefore = socketCount();
        auto created = std::async(std::launch::async, [&] { return open(file); });
        const bool returned = created.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        const bool reached = listener.reached();
        const int socketsDuring = socketCount();
        if (!returned) close(listener.fd), listener.fd = -1;  // so that a hung open can come back
        const HSTREAM h = created.get();
        if (h) {  // taken after all: what playing it does shows too
            BASS_ChannelPlay(h, FALSE);
            waitEnded(h, 5000);
        }
        QVERIFY2(returned, "the create hung");
        QVERIFY2(!reached, "the create connected to the address the file names");
        QVERIFY2(!watch.opened(), "the create opened the file the file names");
        QCOMPARE(socketsDuring, socketsBefore);
        QCOMPARE(h, HSTREAM(0));
    }

    // Channels beyond any standard layout are mixed down to both speakers, not refused or misread.
    // A file's tags are its own words: the texts come out bounded, valid UTF-8 and free of control
    // characters whatever bytes they held (GBK being what Chinese taggers wrote), and nothing a tag
    // names is reached. The bytes go as they are into an APE file's APEv2 tag, or into an MP3's ID3v1
    // (with no ID3v2, which the demuxer would read instead) or ID3v2 text frames marked ISO-8859-1.
    void hostileTags_data() {
        QTest::addColumn<QString>("kind");  // "ape", "id3v1" or "id3v2"
        QTest::addColumn<QByteArray>("title");
        QTest::addColumn<QByteArray>("artist");
        QTest::addColumn<QByteArray>("cover");  // an APE picture item's value: "name\0bytes"
        QTest::addColumn<QString>("wantTitle");
        QTest::addColumn<QString>("wantArtist");
        const QByteArray song = QString("歌").toUtf8();
        QTest::newRow("1 MB title") << "ape" << song.repeated(350000) << QByteArray("a") << QByteArray()
                                    << QString("歌").repeated(341) << "a";
        QTest::newRow("not UTF-8, not GB18030") << "ape" << QByteArray("\xff\xfe" "abc\xc3") << QByteArray() << QByteArray()
                                                << QString::fromUtf8("ÿþabcÃ") << "";
        QTest::newRow("GBK in an APE tag") << "ape" << QByteArray("\xc4\xe3\xba\xc3") << QByteArray("\xb8\xe8\xca\xd6")
                                           << QByteArray() << "你好" << "歌手";
        QTest::newRow("GBK in ID3v1") << "id3v1" << QByteArray("\xc4\xe3\xba\xc3") << QByteArray("\xb8\xe8\xca\xd6")
                                      << QByteArray() << "你好" << "歌手";
        QTest::newRow("GBK in ID3v2 marked ISO-8859-1") << "id3v2" << QByteArray("\xc4\xe3\xba\xc3") << QByteArray("\xb8\xe8\xca\xd6")
                                                       << QByteArray() << "你好" << "歌手";
        QTest::newRow("Latin-1 in ID3v2 marked ISO-8859-1") << "id3v2" << QByteArray("Cora\xe7\xe3o") << QByteArray("Can\xe7\xe3o")
                                                           << QByteArray() << QString::fromUtf8("Coração")
                                                           << QString::fromUtf8("Canção");
        QTest::newRow("GBK cut inside a character") << "ape" << QByteArray("\xc4\xe3").repeated(2000) + "\xc4"
                                                    << QByteArray("\xb8\xe8\xca\xd6") << QByteArray()
                                                    << QString("你").repeated(341) << "歌手";
        QTest::newRow("marks that turn or hide text") << "ape" << QString("a\u202Eb\uFEFFc\u2028d\u200Be").toUtf8()
                                                      << QByteArray() << QByteArray() << "a b c d e" << "";
        QTest::newRow("Latin-1 in ID3v1") << "id3v1" << QByteArray("Gr\xf6\xdf" "e") << QByteArray("Sigur R\xf3s")
                                          << QByteArray() << QString::fromUtf8("Größe") << QString::fromUtf8("Sigur Rós");
        QTest::newRow("control characters") << "ape" << QByteArray("a\nb\x1b[31mc\x7f") << QByteArray("\t x \r\n")
                                            << QByteArray() << "a b [31mc" << "x";
        QTest::newRow("addresses for the artist and the cover")
            << "ape" << QByteArray() << QByteArray("http://127.0.0.1:%PORT%/a")
            << raw("c.jpg\0http://127.0.0.1:%PORT%/c.jpg") << "" << "http://127.0.0.1:%PORT%/a";
        QTest::newRow("a cover that is no picture") << "ape" << QByteArray("t") << QByteArray()
                                                    << raw("c.jpg\0") + QByteArray(65536, 'A') << "t" << "";
        QTest::newRow("a 5 MB cover") << "ape" << QByteArray("t") << QByteArray()
                                      << raw("c.jpg\0\xff\xd8\xff") + QByteArray(5 << 20, '\0') << "t" << "";
    }
    void hostileTags() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, title);
        QFETCH(QByteArray, artist);
        QFETCH(QByteArray, cover);
        QFETCH(QString, wantTitle);
        QFETCH(QString, wantArtist);
        static const QString ape = fixtures::make(dir_.path(), "tag-base", "ape", 44100, 2, 0.5, fixtures::tone(440, 44100));
        static const QString mp3 =
            fixtures::ffmpeg(fixtures::make(dir_.path(), "tag-base", "mp3", 44100, 2, 0.5, fixtures::tone(440, 44100)),
                             {"-c", "copy", "-map_metadata", "-1", "-id3v2_version", "0", "-fflags", "+bitexact"},
                             path("tag-base-v1.mp3"));
        const QString base = kind == "ape" ? ape : mp3;
        QVERIFY(!base.isEmpty());
        Listener listener;
        const QByteArray port = QByteArray::number(listener.port);
        artist.replace("%PORT%", port), cover.replace("%PORT%", port), wantArtist.replace("%PORT%", port);

        const QString file = path(QString("tags-%1.%2").arg(QTest::currentDataTag(), kind == "ape" ? "ape" : "mp3"));
        QFile::remove(file);
        QVERIFY(QFile::copy(base, file));
        if (kind == "id3v1") {
            QVERIFY(fixtures::appendId3v1(file, title, artist, "album"));
        } else if (kind == "id3v2") {
            // Text frames of ID3v2.3 in encoding 0, ISO-8859-1, before the audio.
            QByteArray frames;
            for (const auto &[id, text] : {std::pair{"TIT2", title}, std::pair{"TPE1", artist}}) {
                frames += QByteArray(id) + QByteArray(4, 0) + QByteArray(2, 0) + '\0' + text;
                qToBigEndian(quint32(text.size() + 1), frames.data() + frames.size() - text.size() - 7);
            }
            QByteArray tag = QByteArray("ID3\x03\x00\x00", 6);
            for (int shift : {21, 14, 7, 0}) tag += char((frames.size() >> shift) & 0x7f);
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray audio = f.readAll();
            f.close();
            write(file, tag + frames + audio);
        } else {
            QList<fixtures::ApeItem> items;
            if (!title.isEmpty()) items.append({"Title", title});
            if (!artist.isEmpty()) items.append({"Artist", artist});
            if (!cover.isEmpty()) items.append({"Cover Art (Front)", cover, true});
            QVERIFY(fixtures::appendApeTag(file, items));
        }

        Session session(capture());
        QVERIFY(session.ok);
        const HSTREAM h = open(file);
        QVERIFY(h);
        const auto tags = systemAudio().ChannelGetTags(h);
        QVERIFY(tags);
        for (const std::string *text : {&tags->title, &tags->artist, &tags->album}) {
            QVERIFY(text->size() <= audio::kTagTextBytes);
            const QByteArray bytes = QByteArray::fromStdString(*text);
            QCOMPARE(QString::fromUtf8(bytes).toUtf8(), bytes);  // valid UTF-8: survives the round trip
            for (char c : bytes) QVERIFY2(uchar(c) >= 0x20 && uchar(c) != 0x7f, bytes.constData());
        }
        QCOMPARE(QString::fromStdString(tags->title), wantTitle);
        QCOMPARE(QString::fromStdString(tags->artist), wantArtist);
        QVERIFY(tags->cover.empty());
        QTest::qWait(100);
        QVERIFY(!listener.reached());
        BASS_StreamFree(h);
    }

    // Every channel of a file is heard in the mix down to the device's two, whatever layout the library
    // guesses for a count that the file does not place (a WAV without a channel mask): only one channel
    // sounds, and it is heard. FFmpeg 7.1 places 10, 12 and 14 channels where 5.1 did not.
    void manyChannelsMixDown_data() {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("sounding");
        for (int channels : {4, 6, 8, 10, 12, 14, 16}) QTest::addRow("%d, the last", channels) << channels << channels - 1;
        QTest::addRow("12, the eleventh") << 12 << 10;
    }
    void manyChannelsMixDown() {
        QFETCH(int, channels);
        QFETCH(int, sounding);
        const QString file = wav(QString("channels-%1-%2.wav").arg(channels).arg(sounding), 44100, channels, 0.5, [sounding](int64_t frame, int channel) {
            return channel == sounding ? fixtures::tone(1000, 44100)(frame, 0) : int16_t(0);
        });
        Session session(capture());
        const HSTREAM h = open(file);
        QVERIFY(h >= 45);
        BASS_CHANNELINFO info{};
        QVERIFY(BASS_ChannelGetInfo(h, &info));
        QCOMPARE(info.chans, DWORD(channels));
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QVERIFY(waitEnded(h));
        const Capture c = session.finish();
        const int64_t from = c.firstSounding();
        QVERIFY2(from >= 0, "silence");
        QVERIFY(std::max(c.level(1000, from, 11025, 0), c.level(1000, from, 11025, 1)) > 0.02);
    }

    // A file that places its channels, heights among them, is mixed by their places: each channel on its
    // side, the middle's on both, rather than spread over the two.
    void placedChannelsKeepTheirSide_data() {
        QTest::addColumn<int>("sounding");
        QTest::addColumn<bool>("left");
        QTest::addColumn<bool>("right");
        // 7.1.4 as its mask orders it: FL FR FC LFE BL BR SL SR TFL TFR TBL TBR.
        QTest::newRow("front centre") << 2 << true << true;
        QTest::newRow("side right") << 7 << false << true;
        QTest::newRow("top front left") << 8 << true << false;
        QTest::newRow("top back right") << 11 << false << true;
    }
    void placedChannelsKeepTheirSide() {
        QFETCH(int, sounding);
        QFETCH(bool, left);
        QFETCH(bool, right);
        const quint32 mask = 0x3f | 0x600 | 0x1000 | 0x4000 | 0x8000 | 0x20000;
        const int channels = 12, rate = 44100, frames = rate / 2;
        QByteArray fmt = raw("\xfe\xff") + le16(channels) + le32(rate) + le32(rate * channels * 2) + le16(channels * 2) +
                         le16(16) + le16(22) + le16(16) + le32(mask) +
                         raw("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71");
        QByteArray data;
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c) data += le16(c == sounding ? quint16(fixtures::tone(1000, rate)(f, 0)) : 0);
        const QString file = path(QString("placed-%1.wav").arg(sounding));
        write(file, "RIFF" + le32(4 + 8 + fmt.size() + 8 + data.size()) + "WAVEfmt " + le32(fmt.size()) + fmt + "data" +
                        le32(data.size()) + data);
        Session session(capture());
        const HSTREAM h = open(file);
        QVERIFY(h >= 45);
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QVERIFY(waitEnded(h));
        const Capture c = session.finish();
        const int64_t from = c.firstSounding();
        QVERIFY2(from >= 0, "silence");
        QCOMPARE(c.level(1000, from, 11025, 0) > 0.02, left);
        QCOMPARE(c.level(1000, from, 11025, 1) > 0.02, right);
    }

    // The stream analysis at open reads a bounded part of a long PCM WAV, whatever the library's default
    // (FFmpeg 7.1 reads 960 KB of it): what the first sound waits for on a slow share.
    void openReadsABoundedPart() {
        const QString file = wav("long.wav", 44100, 2, 20.0, fixtures::tone(440, 44100));
        const std::string name = QFile::encodeName(file).toStdString();
        std::string why;
        QVERIFY2(audio::Decoder::open(name, audio::DeviceFormat{}, &why), why.c_str());  // the file systems known
        const qint64 before = bytesReadByThisThread();
        if (before < 0) QSKIP("this kernel does not count a thread's reads (/proc/thread-self/io)");
        QVERIFY2(audio::Decoder::open(name, audio::DeviceFormat{}, &why), why.c_str());
        const qint64 read = bytesReadByThisThread() - before;
        // Beyond the analysis's own bound: the header, the reader's read-ahead and the first frames
        // decoded, which differ between releases (some 70 KB on FFmpeg 5.1, 130 KB on 7.1). All told,
        // less than 5.1 read by its own default (384 KB).
        QVERIFY2(read < audio::Decoder::kProbeBytes + 192 * 1024, qPrintable(QString("%1 bytes read").arg(read)));
    }

    // A read that fails part-way (a pulled disk) ends the stream as a failure, after what was read.
    void readErrorEndsTheStreamAsAFailure() {
        DecodingHere here;
        const QString file = wav("pulled.wav", 44100, 2, 5.0, fixtures::tone(440, 44100));
        Session session(capture());
        const HSTREAM h = open(file);
        QVERIFY(h >= 45);
        QVERIFY(breakReads(file));
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QVERIFY(waitEnded(h));
        QCOMPARE(activityOf(h), audio::Activity::Failed);
        QVERIFY(positionFrames(h, 4) < 4 * 44100);  // well short of the five seconds
    }

    // A seek the decoder cannot carry out, with its ring full of audio from before: the stream ends
    // where the seek went, rather than playing on at a frozen position.
    void failedSeekWithAFullRingEnds() {
        DecodingHere here;
        const QString file = wav("unseekable.wav", 44100, 2, 5.0, fixtures::tone(440, 44100));
        Session session(capture());
        const HSTREAM h = open(file);
        QVERIFY(h >= 45);
        QTest::qWait(300);  // the decoder fills its ring and waits for room
        QVERIFY(breakReads(file));
        QVERIFY(BASS_ChannelSetPosition(h, QWORD(3 * 44100) * 4, ENGINE_POS_BYTES));
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QVERIFY2(waitEnded(h, 5000), "the stream stays playing after a failed seek");
        QCOMPARE(positionFrames(h, 4), 3 * 44100);
        QCOMPARE(activityOf(h), audio::Activity::Failed);
    }

    // Seeks into the last block while it plays, many times over, each racing the callback: the stream
    // always ends, at its full length. (A stress test: the orderings it reaches vary from run to run.)
    void seeksIntoTheEndAlwaysEnd() {
        const int frames = 44100 / 2;
        const QString file = wav("racing.wav", 44100, 2, 0.5, fixtures::ramp());
        Session session(capture());
        const HSTREAM h = open(file);
        QVERIFY(h >= 45);
        for (int i = 0; i < 40; ++i) {
            QVERIFY(BASS_ChannelPlay(h, TRUE));
            QTest::qWait(i % 7);
            QVERIFY(BASS_ChannelSetPosition(h, QWORD(frames - 1000 - 37 * i) * 4, ENGINE_POS_BYTES));
            QVERIFY2(waitEnded(h, 5000), qPrintable(QString("round %1 never ended").arg(i)));
            QCOMPARE(positionFrames(h, 4), frames);
        }
    }

    // Three MP3s joined end to end, each with an encoder's count of its own frames: the length is
    // that of all three, not of the first.
    void joinedMp3sReportTheirWholeLength() {
        QByteArray joined;
        for (const char *name : {"a", "b", "c"}) {
            const QString part = fixtures::make(dir_.path(), QString("joined-") + name, "mp3", 44100, 2, 1.0,
                                                fixtures::tone(440, 44100));
            QFile f(part);
            QVERIFY(f.open(QIODevice::ReadOnly));
            joined += f.readAll();
        }
        const QString file = path("joined.mp3");
        write(file, joined);
        Session session(capture());
        const double seconds = reportedLength(file);
        QVERIFY2(seconds > 2.9 && seconds < 3.2, qPrintable(QString::number(seconds)));
    }

    // A FLAC whose header leaves its length unknown (as a streaming encoder writes it): the length is
    // estimated from the file, not reported as nothing.
    void unknownLengthIsEstimated() {
        const QString file = fixtures::make(dir_.path(), "unknown-length", "flac", 44100, 2, 4.0,
                                            fixtures::tone(440, 44100));
        QVERIFY(!file.isEmpty());
        // STREAMINFO's 36-bit sample count ends its 14th byte, 8 bytes after the stream marker and
        // block header: zero means unknown.
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray head = f.read(26);
        head[21] = char(head[21] & 0xf0);
        head[22] = head[23] = head[24] = head[25] = 0;
        QVERIFY(f.seek(0));
        f.write(head);
        f.close();
        Session session(capture());
        const double seconds = reportedLength(file);
        QVERIFY2(seconds > 3.0 && seconds < 5.5, qPrintable(QString::number(seconds)));
    }

    // A decoder stuck in a read (a slow mount) neither holds up the free that lets it go nor stays
    // stuck once its read returns: the free interrupts it.
    void freeDoesNotWaitForAStuckRead() {
        DecodingHere here;
        const QString file = wav("slow-disk.wav", 44100, 2, 5.0, fixtures::tone(440, 44100));
        Session session(capture());
        const HSTREAM h = open(file);
        QVERIFY(h >= 45);
        int pipeFds[2];
        QVERIFY(pipe(pipeFds) == 0);
        const int fd = descriptorOf(file);
        QVERIFY(fd >= 0);
        QVERIFY(dup2(pipeFds[0], fd) == fd);  // reads now wait for bytes that only the test sends
        close(pipeFds[0]);
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        QTest::qWait(1500);  // the ring drains and the decoder blocks in its read

        // The test sends one byte, once the free has returned or five seconds have passed, and ends the
        // pipe five seconds later: a free that waited for the decoder comes back only then.
        std::atomic<bool> freed{false}, byteSent{false}, done{false};
        auto waitFor = [](const std::atomic<bool> &flag) {
            for (int i = 0; i < 50 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
        std::thread disk([&] {
            waitFor(freed);
            [[maybe_unused]] ssize_t n = ::write(pipeFds[1], "x", 1);
            byteSent = true;
            waitFor(done);
            close(pipeFds[1]);
        });
        QVERIFY(BASS_StreamFree(h));
        const bool freeWaited = byteSent;
        freed = true;
        // The byte lets the read return; the interrupted decoder must then stop rather than read on.
        auto drained = std::async(std::launch::async, [] { audio::Engine::instance().drainFreed(); });
        const bool interrupted = drained.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        done = true;
        drained.get();
        disk.join();
        QVERIFY2(!freeWaited, "the free waited for the decoder's read");
        QVERIFY2(interrupted, "the freed decoder went back to reading");
    }
};

QTEST_GUILESS_MAIN(TestHostile)
#include "test_hostile.moc"
