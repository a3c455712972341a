// Makes one test file of a steady tone, or of a sweep from one pitch to another, for the scripts that
// test and measure the whole program.
//   fixture DIR NAME FORMAT SECONDS HZ          prints the file's path
//   fixture DIR NAME FORMAT SECONDS FROM-TO     (Hz) the same, of a sweep
#include "support/Fixtures.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s DIR NAME mp3|flac|wav|wma|ape SECONDS HZ|FROM-TO\n", argv[0]);
        return 2;
    }
    const double seconds = QByteArray(argv[4]).toDouble();
    const QList<QByteArray> pitch = QByteArray(argv[5]).split('-');
    const auto signal = pitch.size() == 2 ? fixtures::sweep(pitch[0].toDouble(), pitch[1].toDouble(), seconds, 44100)
                                          : fixtures::tone(pitch[0].toDouble(), 44100);
    const QString path = fixtures::make(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                                        QString::fromLocal8Bit(argv[3]), 44100, 2, seconds, signal);
    if (path.isEmpty()) return 1;
    std::printf("%s\n", qPrintable(path));
    return 0;
}
