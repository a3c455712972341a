// Makes one test file of a steady tone, or of a sweep from one pitch to another, for the scripts that
// test and measure the whole program.
//   fixture DIR NAME FORMAT SECONDS HZ [TAG=VALUE...]       prints the file's path
//   fixture DIR NAME FORMAT SECONDS FROM-TO [TAG=VALUE...]  (Hz) the same, of a sweep
// Tags: title=, artist=, album=, track=N, and cover=1 for a small picture.
#include "support/Fixtures.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s DIR NAME mp3|flac|wav|wma|ape SECONDS HZ|FROM-TO [TAG=VALUE...]\n", argv[0]);
        return 2;
    }
    const double seconds = QByteArray(argv[4]).toDouble();
    const QList<QByteArray> pitch = QByteArray(argv[5]).split('-');
    const auto signal = pitch.size() == 2 ? fixtures::sweep(pitch[0].toDouble(), pitch[1].toDouble(), seconds, 44100)
                                          : fixtures::tone(pitch[0].toDouble(), 44100);
    const QString format = QString::fromLocal8Bit(argv[3]);
    const QString path = fixtures::make(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), format,
                                        44100, 2, seconds, signal);
    if (path.isEmpty()) return 1;
    fixtures::TagSet tags;
    for (int i = 6; i < argc; ++i) {
        const QString arg = QString::fromUtf8(argv[i]);
        const QString key = arg.section('=', 0, 0), value = arg.section('=', 1);
        if (key == "title") tags.title = value;
        else if (key == "artist") tags.artist = value;
        else if (key == "album") tags.album = value;
        else if (key == "track") tags.track = value.toInt();
        else if (key == "cover") tags.cover = fixtures::pngPicture();
        else return std::fprintf(stderr, "unknown tag: %s\n", argv[i]), 2;
    }
    if (argc > 6 && !fixtures::writeTags(path, format, tags)) return 1;
    std::printf("%s\n", qPrintable(path));
    return 0;
}
