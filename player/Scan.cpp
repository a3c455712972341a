#include "Scan.h"

#include <QByteArrayList>
#include <cstring>

namespace {

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; }

// Every mask of AudioMask is "*" followed by a literal: a name matches when it ends with the literal.
bool endsWith(const char *name, size_t length, const QByteArray &literal) {
    if (length < size_t(literal.size())) return false;
    const char *tail = name + length - size_t(literal.size());
    for (qsizetype i = 0; i < literal.size(); ++i)
        if (foldAscii(tail[i]) != foldAscii(literal[i])) return false;
    return true;
}

}  // namespace

bool matchesAudioMask(const char *name) {
    static const QByteArrayList literals = [] {
        QByteArrayList out = QByteArray(AudioMask).split(';');
        for (QByteArray &mask : out) mask.remove(0, 1);  // the leading "*"
        return out;
    }();
    const size_t length = std::strlen(name);
    for (const QByteArray &literal : literals)
        if (endsWith(name, length, literal)) return true;
    return false;
}
