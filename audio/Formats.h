// What the engine agrees to open: the containers and codecs of the five file types the player plays
// (MP3, FLAC, APE, WAV, WMA), and the ranges of header values that real audio has. A music folder is
// untrusted input: everything outside these is refused before it can size a buffer, pick a demuxer that
// opens further files or sockets, or reach a decoder nobody here meant to run.
#pragma once

#include <string>

namespace audio {

// FFmpeg's demuxers for the five types, as its format_whitelist option takes them. WMA lives in ASF.
inline constexpr const char *kPlayableContainers = "mp3,flac,ape,wav,asf";

// MPEG audio layers 1-3, FLAC, Monkey's Audio, the WMA family, and the PCM and ADPCM variants of WAV.
bool isPlayableCodec(int codecId);

// Names of every decoder of those codecs, comma-separated, as FFmpeg's codec_whitelist option takes them:
// the only decoders that stream analysis may open.
const std::string &playableDecoderNames();

// Rates from 1 kHz (below any speech codec) to 768 kHz (the highest PCM rate in use), and up to 64
// channels (the resampler's own limit; the largest real layouts, 22.2 and high-order ambisonics, fit).
// Converting to the device's 44.1 kHz then grows or shrinks the audio at most 44.1 times.
inline constexpr int kMinRate = 1000;
inline constexpr int kMaxRate = 768000;
inline constexpr int kMaxChannels = 64;

inline bool plausibleAudio(int rate, int channels) {
    return rate >= kMinRate && rate <= kMaxRate && channels >= 1 && channels <= kMaxChannels;
}

}  // namespace audio
