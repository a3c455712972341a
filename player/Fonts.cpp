#include "Fonts.h"

#include <QFont>
#include <QStringList>

void installFontFallbacks() {
    const QStringList sans = {"Noto Sans CJK SC", "WenQuanYi Micro Hei", "Droid Sans Fallback"};
    const QStringList serif = {"Noto Serif CJK SC", "Noto Sans CJK SC", "WenQuanYi Micro Hei"};
    QFont::insertSubstitutions(QStringLiteral("微软雅黑"), sans);
    QFont::insertSubstitutions(QStringLiteral("微软雅黑 Light"), sans);
    QFont::insertSubstitutions(QStringLiteral("宋体"), serif);
}
