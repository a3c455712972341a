#include "Fonts.h"

#include <QFont>
#include <QStringList>

void installFontFallbacks() {
    // WenQuanYi Micro Hei: close to 微软雅黑's line height, and small to load (a player that sits in
    // the tray should not carry a 20 MB font's tables).
    const QStringList sans = {"WenQuanYi Micro Hei", "Noto Sans CJK SC", "Droid Sans Fallback"};
    // AR PL UMing has 宋体's metrics: "00:00:00" at 14 pixels fills the 56 by 14 the labels are given.
    const QStringList serif = {"AR PL UMing CN", "Noto Serif CJK SC", "WenQuanYi Micro Hei", "Noto Sans CJK SC"};
    QFont::insertSubstitutions(QStringLiteral("微软雅黑"), sans);
    QFont::insertSubstitutions(QStringLiteral("微软雅黑 Light"), sans);
    QFont::insertSubstitutions(QStringLiteral("宋体"), serif);
}
