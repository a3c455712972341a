#include "Fonts.h"

#include <QFont>
#include <QStringList>

void installFontFallbacks() {
    const QStringList sans = {"Noto Sans CJK SC", "WenQuanYi Micro Hei", "Droid Sans Fallback"};
    // AR PL UMing has 宋体's metrics: "00:00:00" at 14 pixels fills the 56 by 14 the labels are given.
    const QStringList serif = {"AR PL UMing CN", "Noto Serif CJK SC", "Noto Sans CJK SC", "WenQuanYi Micro Hei"};
    QFont::insertSubstitutions(QStringLiteral("微软雅黑"), sans);
    QFont::insertSubstitutions(QStringLiteral("微软雅黑 Light"), sans);
    QFont::insertSubstitutions(QStringLiteral("宋体"), serif);
}
