// Writes the program icon, as the program draws it, to a Windows .ico file with all its sizes, each
// stored as PNG (which Windows reads from Vista on).
//   make_icon OUT.ico
#include "Glyphs.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QtEndian>
#include <cstdio>

namespace {

void put16(QByteArray &out, quint16 v) { out.append(reinterpret_cast<const char *>(&(v = qToLittleEndian(v))), 2); }
void put32(QByteArray &out, quint32 v) { out.append(reinterpret_cast<const char *>(&(v = qToLittleEndian(v))), 4); }

}  // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.ico\n", argv[0]);
        return 2;
    }
    const QIcon icon = programIcon();
    const QList<int> sizes = {128, 96, 64, 48, 32};
    QList<QByteArray> images;
    for (int size : sizes) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!icon.pixmap(size, size).toImage().save(&buffer, "PNG")) return 1;
        images << png;
    }

    QByteArray out;
    put16(out, 0);  // reserved
    put16(out, 1);  // an icon
    put16(out, quint16(sizes.size()));
    quint32 offset = quint32(6 + 16 * sizes.size());
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        out.append(char(sizes[i])).append(char(sizes[i]));  // width, height (all below 256)
        out.append(char(0)).append(char(0));                // no palette, reserved
        put16(out, 1);                                      // planes
        put16(out, 32);                                     // bits per pixel
        put32(out, quint32(images[i].size()));
        put32(out, offset);
        offset += quint32(images[i].size());
    }
    for (const QByteArray &png : images) out += png;

    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size()) return 1;
    return 0;
}
