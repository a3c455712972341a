// Makes one test file of a steady tone, for the scripts that test and measure the whole program.
//   fixture DIR NAME FORMAT SECONDS HZ     prints the file's path
#include "support/Fixtures.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s DIR NAME mp3|flac|wav|wma|ape SECONDS HZ\n", argv[0]);
        return 2;
    }
    const double seconds = QByteArray(argv[4]).toDouble(), hz = QByteArray(argv[5]).toDouble();
    const QString path = fixtures::make(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                                        QString::fromLocal8Bit(argv[3]), 44100, 2, seconds, fixtures::tone(hz, 44100));
    if (path.isEmpty()) return 1;
    std::printf("%s\n", qPrintable(path));
    return 0;
}
