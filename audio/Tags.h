// What a file says about itself: its title, artist, album, track number and cover picture, as the
// demuxer read them from its tags (ID3v1/v2, Vorbis comments, APE tags, ASF attributes, RIFF INFO).
//
// Tags are the file's own words, so untrusted: readTags() keeps a bounded number of bytes of each and a
// cover only when it is a JPEG or PNG of bounded size, and cleaned() turns whatever encoding the text
// came in into valid UTF-8 without control characters. Nothing a tag says is ever opened or fetched.
#pragma once

#include <cstddef>
#include <string>

struct AVFormatContext;

namespace audio {

struct Tags {
    std::string title, artist, album;  // cleaned: UTF-8, at most kTagTextBytes each; empty when absent
    int track = 0;                     // 1 and up; 0 when absent
    std::string cover;                 // the picture file's bytes, empty when none
    std::string coverType;             // "jpg" or "png" with a cover
    bool latin1Read = false;           // before cleaning: the demuxer may have read code-page text as Latin-1

    bool empty() const { return title.empty() && artist.empty() && album.empty() && !track && cover.empty(); }
};

// Longest text kept of one tag, in bytes of UTF-8, cut at a character's boundary.
constexpr size_t kTagTextBytes = 1024;
// Biggest cover kept: a large scan of a sleeve; anything bigger is left out rather than cut.
constexpr size_t kCoverBytes = 4 << 20;

// The tags as the demuxer holds them after opening: the text still as the file had it (but bounded).
Tags readTags(const AVFormatContext *format);

// The texts made safe to show anywhere: valid UTF-8, control characters and invisible marks made spaces,
// each cut to kTagTextBytes. Chinese taggers long wrote the local code page where a tag format says
// Latin-1 or UTF-8; a file whose code-page texts read as GBK Chinese (Tags.cpp says how that is told
// from accented Latin) is decoded as GB18030, other bytes that are not UTF-8 as Latin-1.
Tags cleaned(Tags raw);

}  // namespace audio
