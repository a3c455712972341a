/*
 * Paints small icons as vector shapes at run time. The shape functions work in 16-unit coordinates
 * and know nothing of pixels; draw supplies the pixmap and the scaling, so the same note shape
 * serves both the 16-pixel information glyph and the larger program icon. QPixmap needs a running
 * QGuiApplication, so neither public function may be called before one exists.
 */
#include "Glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <functional>

namespace {

QPixmap draw(int size, const std::function<void(QPainter &)> &paint) {
    QPixmap pixmap(size, size);
    // A new pixmap's contents are undefined, so it must be cleared before shapes are blended onto
    // it.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // For size 48 the factor is 3, so a 15-unit square covers 45 pixels.
    p.scale(size / 16.0, size / 16.0);  // every shape is drawn on a 16 x 16 grid
    paint(p);
    return pixmap;
}

void triangle(QPainter &p, QPointF a, QPointF b, QPointF c) {
    QPainterPath path;
    path.moveTo(a);
    path.lineTo(b);
    path.lineTo(c);
    path.closeSubpath();
    p.fillPath(path, Qt::black);
}

// A green rounded square with a white musical note: the information glyph and the program icon.
void noteSquare(QPainter &p) {
    // Without this, the default pen would outline each shape.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(46, 160, 67));
    p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3.5, 3.5);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(3.5, 9.5, 4.2, 3.4));
    p.drawEllipse(QRectF(8.5, 8.5, 4.2, 3.4));
    // Each stem ends flush with its note head's right edge: 6.6 + 1.1 = 3.5 + 4.2 = 7.7.
    p.drawRect(QRectF(6.6, 3.5, 1.1, 7.5));
    p.drawRect(QRectF(11.6, 2.5, 1.1, 7.5));
    QPainterPath beam;
    beam.moveTo(6.6, 3.5);
    beam.lineTo(12.7, 2.5);
    beam.lineTo(12.7, 4.3);
    beam.lineTo(6.6, 5.3);
    beam.closeSubpath();
    p.fillPath(beam, Qt::white);
}

}  // namespace

QList<QIcon> buttonGlyphs() {
    // List position is the glyph index, so reordering entries changes which picture callers get.
    const QList<std::function<void(QPainter &)>> shapes = {
        [](QPainter &p) { triangle(p, {4, 2}, {13, 8}, {4, 14}); },                               // play
        [](QPainter &p) { p.fillRect(QRectF(2, 3, 2, 10), Qt::black), triangle(p, {13, 3}, {5, 8}, {13, 13}); },
        [](QPainter &p) { triangle(p, {3, 3}, {11, 8}, {3, 13}), p.fillRect(QRectF(12, 3, 2, 10), Qt::black); },
        [](QPainter &p) { p.fillRect(QRectF(3, 3, 10, 10), Qt::black); },                          // stop
        [](QPainter &p) { triangle(p, {8, 2}, {14, 9}, {2, 9}), p.fillRect(QRectF(2, 11, 12, 3), Qt::black); },
        [](QPainter &p) { noteSquare(p); },                                                        // info
        [](QPainter &p) { p.fillRect(QRectF(3, 2, 3.5, 12), Qt::black), p.fillRect(QRectF(9.5, 2, 3.5, 12), Qt::black); },
    };
    QList<QIcon> glyphs;
    for (const auto &shape : shapes) glyphs.append(QIcon(draw(16, shape)));
    return glyphs;
}

QIcon programIcon() {
    QIcon icon;
    // Each size is painted afresh rather than resampled, which keeps edges sharp.
    for (int size : {128, 96, 64, 48, 32}) icon.addPixmap(draw(size, noteSquare));
    return icon;
}
