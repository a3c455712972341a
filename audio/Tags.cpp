#include "Tags.h"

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

// Whether the file's texts, taken as Latin-1 by the demuxer, are GBK written by a program that wrote
// its local code page: every character is Latin-1, those above ASCII come in pairs that are both in
// GB2312's rows (0xA1-0xFE), and there are at least two such pairs. A European name has accented
// letters beside plain ones ("Sigur Rós"), or a single pair at most ("Größe"), and stays as it is.
bool looksLikeGbkReadAsLatin1(const std::vector<std::string *> &fields, std::vector<std::string> *bytesOut) {
    int pairs = 0;
    std::vector<char32_t> cps;
    for (const std::string *f : fields) {
        if (!decodeUtf8(*f, &cps)) return false;
        std::string bytes;
        for (char32_t cp : cps) {
            if (cp > 0xFF) return false;
            bytes += char(cp);
        }
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (uint8_t(bytes[i]) < 0x80) continue;
            const auto gb = [](uint8_t b) { return b >= 0xA1 && b <= 0xFE; };
            if (i + 1 >= bytes.size() || !gb(uint8_t(bytes[i])) || !gb(uint8_t(bytes[i + 1]))) return false;
            ++pairs, ++i;
        }
        bytesOut->push_back(std::move(bytes));
    }
    return pairs >= 2;
}

// Valid UTF-8 for any bytes: as they are when they are UTF-8, else GB18030 when they are that, else Latin-1.
std::string asUtf8(const std::string &raw) {
    std::vector<char32_t> cps;
    if (decodeUtf8(raw, &cps)) return raw;
    std::string gb;
    if (fromGb18030(raw, &gb)) return gb;
    return latin1ToUtf8(raw);
}

// Control characters (C0, DEL, C1) become spaces, runs of spaces one, ends trimmed, and the whole cut to
// kTagTextBytes at a character's boundary. s is valid UTF-8.
std::string tidy(const std::string &s) {
    std::vector<char32_t> cps;
    decodeUtf8(s, &cps);
    std::string out;
    for (char32_t cp : cps) {
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) cp = ' ';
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
    return tags;
}

Tags cleaned(Tags raw) {
    std::vector<std::string *> fields{&raw.title, &raw.artist, &raw.album};
    std::vector<std::string> bytes;
    std::vector<std::string> gb(fields.size());
    bool allGb = looksLikeGbkReadAsLatin1(fields, &bytes);
    for (size_t i = 0; allGb && i < fields.size(); ++i) allGb = fromGb18030(bytes[i], &gb[i]);
    for (size_t i = 0; i < fields.size(); ++i) *fields[i] = tidy(allGb ? gb[i] : asUtf8(*fields[i]));
    raw.coverType = pictureType(raw.cover.data(), raw.cover.size());
    if (raw.coverType.empty()) raw.cover.clear();
    if (raw.track < 0 || raw.track >= 100000) raw.track = 0;
    return raw;
}

}  // namespace audio
