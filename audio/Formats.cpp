/*
 * Tells by FFmpeg codec id what may be decoded, and builds the decoder name list by running that
 * same test over FFmpeg's registered codecs, so the two cannot disagree.
 */
#include "Formats.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace audio {

bool isPlayableCodec(int codecId) {
    // FFmpeg numbers the PCM variants from 0x10000 and the ADPCM variants from 0x11000, up to AMR.
    if (codecId >= AV_CODEC_ID_PCM_S16LE && codecId < AV_CODEC_ID_AMR_NB) return true;
    switch (codecId) {
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_APE:
    case AV_CODEC_ID_WMAV1:
    case AV_CODEC_ID_WMAV2:
    case AV_CODEC_ID_WMAPRO:
    case AV_CODEC_ID_WMAVOICE:
    case AV_CODEC_ID_WMALOSSLESS:
        return true;
    default:
        return false;
    }
}

const std::string &playableDecoderNames() {
    // Built once, on the first call, even when threads race to it; later calls return the same
    // string.
    static const std::string names = [] {
        std::string list;
        void *at = nullptr;
        while (const AVCodec *codec = av_codec_iterate(&at)) {
            // Encoders share these ids, so they are skipped; an id with several decoders adds each
            // one's name.
            if (!av_codec_is_decoder(codec) || !isPlayableCodec(codec->id)) continue;
            if (!list.empty()) list += ',';
            list += codec->name;
        }
        return list;
    }();
    return names;
}

}  // namespace audio
