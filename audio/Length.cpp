#include "Length.h"

#include "FileSource.h"

#include <algorithm>
#include <cstring>

namespace audio {
namespace {

uint32_t bigEndian32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t littleEndian32(const uint8_t *p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Bytes of an ID3v2 tag at the start of the file, 0 when there is none.
int64_t id3v2Size(const uint8_t *p) {
    if (std::memcmp(p, "ID3", 3) != 0) return 0;
    int64_t size = int64_t(p[6] & 0x7f) << 21 | int64_t(p[7] & 0x7f) << 14 | int64_t(p[8] & 0x7f) << 7 |
                   int64_t(p[9] & 0x7f);
    bool footer = p[5] & 0x10;
    return 10 + size + (footer ? 10 : 0);
}

// Bytes of the ID3v1 and APEv2 tags that end the file before `end`.
int64_t trailingTagsSize(const FileSource &file, int64_t end) {
    int64_t tags = 0;
    uint8_t id3v1[3];
    if (end >= 128 && file.readAt(id3v1, 3, end - 128) == 3 && std::memcmp(id3v1, "TAG", 3) == 0) tags += 128;
    uint8_t footer[32];
    if (end - tags >= 32 && file.readAt(footer, 32, end - tags - 32) == 32 &&
        std::memcmp(footer, "APETAGEX", 8) == 0) {
        // The size counts the items and this footer; a header of 32 more bytes precedes them if flagged.
        int64_t size = littleEndian32(footer + 12) + ((footer[23] & 0x80) ? 32 : 0);
        tags += std::min(size, end - tags);
    }
    return tags;
}

}  // namespace

int64_t mp3ExactFrames(const FileSource &file, int64_t fileSize) {
    uint8_t head[10];
    if (fileSize <= 0 || file.readAt(head, sizeof head, 0) != int64_t(sizeof head)) return -1;
    const int64_t start = id3v2Size(head);

    // The Xing/Info header sits in the first frame, right after its side information.
    uint8_t frame[256];
    if (file.readAt(frame, sizeof frame, start) != int64_t(sizeof frame)) return -1;
    if (frame[0] != 0xff || (frame[1] & 0xe0) != 0xe0 || (frame[1] & 0x06) != 0x02) return -1;
    bool mpeg1 = (frame[1] & 0x18) == 0x18;
    bool mono = (frame[3] & 0xc0) == 0xc0;
    size_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const uint8_t *xing = frame + 4 + sideInfo;
    if (std::memcmp(xing, "Xing", 4) != 0 && std::memcmp(xing, "Info", 4) != 0) return -1;

    // Both the frame count and the byte count it covers, or the count cannot be checked.
    uint32_t flags = bigEndian32(xing + 4);
    if ((flags & 3) != 3) return -1;
    int64_t frames = bigEndian32(xing + 8);
    int64_t bytes = bigEndian32(xing + 12);
    int64_t audio = fileSize - start - trailingTagsSize(file, fileSize);
    int64_t smaller = std::min(audio, bytes), gap = std::max(audio, bytes) - smaller;
    if (smaller <= 0 || gap > smaller / 16) return -1;  // a sixteenth: room for padding and odd tags

    const uint8_t *lame = xing + 8 + 4 + 4 + ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0);
    if (lame + 24 > frame + sizeof frame) return -1;
    // LAME writes its name there; FFmpeg's muxer writes the same extension under its own.
    if (std::memcmp(lame, "LAME", 4) != 0 && std::memcmp(lame, "Lavc", 4) != 0 &&
        std::memcmp(lame, "Lavf", 4) != 0)
        return -1;
    // Encoder delay and padding: two 12-bit fields, 21 bytes into the LAME extension.
    const uint8_t *gapField = lame + 21;
    int delay = gapField[0] << 4 | gapField[1] >> 4;
    int padding = (gapField[1] & 0x0f) << 8 | gapField[2];
    int64_t samplesPerFrame = mpeg1 ? 1152 : 576;
    int64_t exact = frames * samplesPerFrame - delay - padding;
    return exact > 0 ? exact : -1;
}

}  // namespace audio
