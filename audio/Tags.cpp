#include "Tags.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace audio {
namespace {

// Raw text kept of a tag before cleaning: room for kTagTextBytes of UTF-8 whatever the encoding.
constexpr size_t kRawTextBytes = 4 * kTagTextBytes;

// A tag's raw text, cut to kRawTextBytes; a cut inside a UTF-8 sequence backs off to its start so that
// text that is UTF-8 stays UTF-8.
std::string bounded(const char *text) {
    std::string s(text, strnlen(text, kRawTextBytes + 1));
    if (s.size() > kRawTextBytes) {
        size_t cut = kRawTextBytes;
        for (int i = 0; i < 3 && cut > 0 && (uint8_t(s[cut]) & 0xC0) == 0x80; ++i) --cut;
        s.resize(cut);
    }
    return s;
}

const char *lookUp(const AVDictionary *dict, const char *key) {
    const AVDictionaryEntry *e = dict ? av_dict_get(dict, key, nullptr, 0) : nullptr;
    return e && e->value && *e->value ? e->value : nullptr;
}

// The value of the first key found, on the container first, then on the audio stream.
std::string text(const AVFormatContext *format, const AVDictionary *stream, std::initializer_list<const char *> keys) {
    for (const AVDictionary *dict : {static_cast<const AVDictionary *>(format->metadata), stream})
        for (const char *key : keys)
            if (const char *v = lookUp(dict, key)) return bounded(v);
    return {};
}

// "7", "07/12", " 7 of 12": the leading number, if it is a plausible track number.
int trackNumber(const std::string &s) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    long n = 0;
    size_t digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 6; ++i, ++digits) n = n * 10 + (s[i] - '0');
    return digits && n > 0 && n < 100000 ? int(n) : 0;
}

// Decodes one code point of strict UTF-8 at s[i]: no overlong forms, surrogates or values past U+10FFFF.
// Returns its length, or 0 when the bytes there are not UTF-8.
int utf8At(const std::string &s, size_t i, char32_t *cp) {
    const auto b = [&](size_t k) { return k < s.size() ? uint8_t(s[k]) : 0; };
    const uint8_t c = b(i);
    if (c < 0x80) return *cp = c, 1;
    int len;
    char32_t v, min;
    if ((c & 0xE0) == 0xC0) len = 2, v = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, v = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, v = c & 0x07, min = 0x10000;
    else return 0;
    for (int k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    return *cp = v, len;
}

// The code points of s when it is strict UTF-8.
bool decodeUtf8(const std::string &s, std::vector<char32_t> *out) {
    out->clear();
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const int n = utf8At(s, i, &cp);
        if (!n) return false;
        out->push_back(cp);
        i += size_t(n);
    }
    return true;
}

void appendUtf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6)), out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12)), out += char(0x80 | ((cp >> 6) & 0x3F)), out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18)), out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F)), out += char(0x80 | (cp & 0x3F));
    }
}

std::string latin1ToUtf8(const std::string &bytes) {
    std::string out;
    for (char c : bytes) appendUtf8(out, uint8_t(c));
    return out;
}

// The bytes as GB18030, all of them, or false.
bool fromGb18030(const std::string &bytes, std::string *out) {
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == iconv_t(-1)) return false;
    std::string in = bytes;
    std::string buf(bytes.size() * 4 + 4, '\0');  // a GB18030 character is at least one byte, at most four of UTF-8
    char *src = in.data(), *dst = buf.data();
    size_t srcLeft = in.size(), dstLeft = buf.size();
    const bool ok = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != size_t(-1) && srcLeft == 0;
    iconv_close(cd);
    if (!ok) return false;
    buf.resize(buf.size() - dstLeft);
    std::vector<char32_t> check;
    if (!decodeUtf8(buf, &check)) return false;
    *out = std::move(buf);
    return true;
}

// A field's bytes as the program that wrote it meant them, where that may have been a code page: the
// bytes themselves when they are not UTF-8 (ID3v1, WAV's INFO, a tag from an old tagger), and, where
// the demuxer reads a tag's text as Latin-1 (ID3v2 frames marked ISO-8859-1), the Latin-1 bytes of text
// that is all Latin-1. False for text that is UTF-8 as it stands.
bool codePageBytes(const std::string &field, bool latin1Read, std::string *bytes) {
    std::vector<char32_t> cps;
    if (!decodeUtf8(field, &cps)) return *bytes = field, true;
    if (!latin1Read) return false;
    bytes->clear();
    for (char32_t cp : cps) {
        if (cp > 0xFF) return false;
        *bytes += char(cp);
    }
    return true;
}

// How code-page bytes read as GBK. Chinese text is pairs within GB2312's rows (both bytes 0xA1-0xFE),
// most of them its first level, the 3,755 common characters (lead 0xB0-0xD7), or its punctuation
// (0xA1-0xA3). Latin-1 text has accented letters beside plain ones ("Sigur Rós": a byte that leads no
// pair), and where two come together they are lower case (0xDF-0xFF), which leads only the rare second
// level or nothing ("Coração", "Größe").
struct GbkCount {
    bool pairsOnly = true;  // every byte above ASCII leads a GBK pair
    int gb2312 = 0;         // pairs in GB2312's rows
    int common = 0;         // ... of them first-level characters or punctuation
};
void countGbk(const std::string &bytes, GbkCount *count) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t lead = uint8_t(bytes[i]);
        if (lead < 0x80) continue;
        if (i + 1 == bytes.size()) break;  // a pair the cut to kTagRawBytes split
        const uint8_t trail = uint8_t(bytes[i + 1]);
        if (lead == 0x80 || lead == 0xFF || trail < 0x40 || trail == 0x7F || trail == 0xFF) {
            count->pairsOnly = false;
            return;
        }
        if (lead >= 0xA1 && trail >= 0xA1) {
            ++count->gb2312;
            count->common += (lead >= 0xB0 && lead <= 0xD7) || lead <= 0xA3;
        }
        ++i;
    }
}

// Whether a code point is one a text shown on a panel should not carry: control characters, the
// invisible marks that turn text around or join it (bidirectional controls, zero-width marks, the byte
// order mark), line and paragraph separators, and noncharacters.
bool unwanted(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
           (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// Unwanted characters become spaces, runs of spaces one, ends trimmed, and the whole is cut to
// kTagTextBytes at a character's boundary. s is valid UTF-8.
std::string tidy(const std::string &s) {
    std::vector<char32_t> cps;
    decodeUtf8(s, &cps);
    std::string out;
    for (char32_t cp : cps) {
        if (unwanted(cp)) cp = ' ';
        if (cp == ' ' && (out.empty() || out.back() == ' ')) continue;
        std::string one;
        appendUtf8(one, cp);
        if (out.size() + one.size() > kTagTextBytes) break;
        out += one;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// "jpg" or "png" for a picture of a type every desktop shows and of a size kept, else empty: told by
// the bytes themselves, never by the type the tag names.
std::string pictureType(const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    if (n == 0 || n > kCoverBytes) return {};
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return "jpg";
    if (n >= 8 && std::memcmp(p, "\x89PNG\r\n\x1A\n", 8) == 0) return "png";
    return {};
}

}  // namespace

Tags readTags(const AVFormatContext *format) {
    Tags tags;
    if (!format) return tags;
    const AVDictionary *stream = nullptr;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream *st = format->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && !stream) stream = st->metadata;
        const AVPacket &pic = st->attached_pic;
        if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC) || !tags.cover.empty() || !pic.data || pic.size <= 0)
            continue;
        tags.coverType = pictureType(pic.data, size_t(pic.size));
        if (!tags.coverType.empty()) tags.cover.assign(reinterpret_cast<const char *>(pic.data), size_t(pic.size));
    }
    tags.title = text(format, stream, {"title"});
    tags.artist = text(format, stream, {"artist", "album_artist", "author"});
    tags.album = text(format, stream, {"album"});
    tags.track = trackNumber(text(format, stream, {"track"}));
    // Only ID3v2 has text that the demuxer turns from Latin-1 into UTF-8; the other formats' tags are
    // UTF-8 (Vorbis comments, APE), UTF-16 (ASF), or handed over as the file has them (ID3v1, INFO).
    tags.latin1Read = format->iformat && std::strcmp(format->iformat->name, "mp3") == 0;
    return tags;
}

Tags cleaned(Tags raw) {
    std::string *fields[] = {&raw.title, &raw.artist, &raw.album};
    // One program wrote the file's fields, so they are GBK together or not at all.
    std::string bytes[3];
    bool coded[3];
    GbkCount count;
    for (int i = 0; i < 3; ++i)
        if ((coded[i] = codePageBytes(*fields[i], raw.latin1Read, &bytes[i]))) countGbk(bytes[i], &count);
    const bool gbk = count.pairsOnly && count.common >= 2 && count.common * 3 >= count.gb2312 * 2;
    for (int i = 0; i < 3; ++i) {
        std::string text;
        std::vector<char32_t> cps;
        // A pair that the cut to kTagRawBytes split is left out.
        if (coded[i] && gbk && !fromGb18030(bytes[i], &text) &&
            !(bytes[i].size() > 1 && fromGb18030(bytes[i].substr(0, bytes[i].size() - 1), &text)))
            text.clear();
        if (text.empty()) text = decodeUtf8(*fields[i], &cps) ? *fields[i] : latin1ToUtf8(*fields[i]);
        *fields[i] = tidy(text);
    }
    raw.coverType = pictureType(raw.cover.data(), raw.cover.size());
    if (raw.coverType.empty()) raw.cover.clear();
    if (raw.track < 0 || raw.track >= 100000) raw.track = 0;
    return raw;
}

}  // namespace audio
