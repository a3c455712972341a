#include "Scan.h"

#include <cstring>
#include <string_view>

namespace {

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; }

// AudioMask's literals, each after its "*": a name matches when it ends with one. Constant, so that a
// search thread still matching names as the program ends finds them there.
constexpr std::string_view kMaskLiterals[] = {".mp3", ".flac", ".ape", ".wav", ".wma"};
static_assert(std::string_view(AudioMask) == "*.mp3;*.flac;*.ape;*.wav;*.wma");

bool endsWith(const char *name, size_t length, std::string_view literal) {
    if (length < literal.size()) return false;
    const char *tail = name + length - literal.size();
    for (size_t i = 0; i < literal.size(); ++i)
        if (foldAscii(tail[i]) != literal[i]) return false;
    return true;
}

}  // namespace

bool matchesAudioMask(const char *name) { return matchesAudioMask(name, std::strlen(name)); }

bool matchesAudioMask(const char *name, size_t length) {
    for (std::string_view literal : kMaskLiterals)
        if (endsWith(name, length, literal)) return true;
    return false;
}
