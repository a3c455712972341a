// The program's pictures, drawn here rather than shipped as bitmaps: the seven 16 x 16 button glyphs
// and the program icon at 128, 96, 64, 48 and 32 pixels.
#pragma once

#include <QIcon>
#include <QList>

// Glyph indices: 0 play, 1 previous, 2 next, 3 stop, 4 open, 5 information, 6 pause.
QList<QIcon> buttonGlyphs();
QIcon programIcon();
