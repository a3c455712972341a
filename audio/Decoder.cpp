#include "Decoder.h"

#include "FileSource.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace audio {
namespace {

struct FormatCloser {
    void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
struct CodecFreer {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct SwrFreer {
    void operator()(SwrContext *s) const { swr_free(&s); }
};

// A damaged file can make every packet fail; after this many failures in a row the source counts as
// ended rather than being read to its last byte one error at a time.
constexpr int kMaxConsecutiveErrors = 64;

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

struct Decoder::Impl {
    DeviceFormat device;
    SourceInfo info;

    // Declared in release order reversed: the format context must close before the file source.
    std::unique_ptr<FileSource> file;
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecFreer> codec;
    std::unique_ptr<AVPacket, PacketFreer> packet;
    std::unique_ptr<AVFrame, FrameFreer> frame;
    std::unique_ptr<SwrContext, SwrFreer> swr;  // rebuilt lazily when the input format changes

    int streamIndex = -1;
    AVRational timeBase{0, 1};
    int64_t originPts = 0;      // timestamp of the first decoded sample: source frame 0
    int64_t nextFrame = -1;     // source frame of the next decoded sample, -1 until a frame says
    int64_t dropUntil = 0;      // samples before this source frame are decoded and thrown away
    bool inputDone = false;     // the demuxer is exhausted and the codec has been told so
    bool flushed = false;       // the resampler's tail has been drained too
    int errors = 0;

    // The input format the resampler was built for.
    int swrFormat = -1, swrRate = 0;
    AVChannelLayout swrLayout{};

    // Converted PCM waiting to be read: device frames, interleaved.
    std::vector<int16_t> staging;
    size_t stagingPos = 0, stagingLen = 0;  // in samples

    ~Impl() { av_channel_layout_uninit(&swrLayout); }

    bool openStreams(std::string *why);
    bool decodeFrame();
    bool ensureResampler(std::string *why);
    void convert(const uint8_t **in, int count);
    bool refill();
    int64_t computeLength() const;
};

bool Decoder::Impl::openStreams(std::string *why) {
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw) return *why = "out of memory", false;
    raw->pb = file->io();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The content decides the format: no name is given, so no extension is consulted.
    int rc = avformat_open_input(&raw, "", nullptr, nullptr);
    if (rc < 0) return *why = "unknown format: " + errorText(rc), false;
    format.reset(raw);
    rc = avformat_find_stream_info(raw, nullptr);
    if (rc < 0) return *why = "no stream information: " + errorText(rc), false;

    const AVCodec *decoder = nullptr;
    streamIndex = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (streamIndex < 0 || !decoder) return *why = "no decodable audio stream", false;
    AVStream *stream = raw->streams[streamIndex];
    const AVCodecParameters *par = stream->codecpar;
    if (par->ch_layout.nb_channels <= 0 || par->sample_rate <= 0)
        return *why = "audio stream without channels or rate", false;
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        if (int(i) != streamIndex) raw->streams[i]->discard = AVDISCARD_ALL;

    codec.reset(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), par) < 0)
        return *why = "out of memory", false;
    codec->thread_count = 1;
    rc = avcodec_open2(codec.get(), decoder, nullptr);
    if (rc < 0) return *why = "codec refused the stream: " + errorText(rc), false;

    timeBase = stream->time_base;
    info.rate = par->sample_rate;
    info.channels = par->ch_layout.nb_channels;
    info.codecId = par->codec_id;
    info.bitsPerSample = par->bits_per_raw_sample ? par->bits_per_raw_sample : par->bits_per_coded_sample;
    return true;
}

// Leaves the next decoded frame in `frame`. False at the end of the source.
bool Decoder::Impl::decodeFrame() {
    for (;;) {
        int rc = avcodec_receive_frame(codec.get(), frame.get());
        if (rc == 0) return errors = 0, true;
        if (rc == AVERROR_EOF) return false;
        if (rc != AVERROR(EAGAIN) && ++errors > kMaxConsecutiveErrors) return false;
        if (inputDone) return false;

        rc = av_read_frame(format.get(), packet.get());
        if (rc < 0) {
            inputDone = true;
            avcodec_send_packet(codec.get(), nullptr);  // drain what the codec still holds
            continue;
        }
        if (packet->stream_index == streamIndex) {
            rc = avcodec_send_packet(codec.get(), packet.get());
            if (rc < 0 && rc != AVERROR(EAGAIN) && ++errors > kMaxConsecutiveErrors) {
                av_packet_unref(packet.get());
                return false;
            }
        }
        av_packet_unref(packet.get());
    }
}

bool Decoder::Impl::ensureResampler(std::string *why) {
    AVChannelLayout in{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0)
        av_channel_layout_default(&in, frame->ch_layout.nb_channels ? frame->ch_layout.nb_channels
                                                                    : info.channels);
    else
        av_channel_layout_copy(&in, &frame->ch_layout);
    int rate = frame->sample_rate ? frame->sample_rate : info.rate;
    if (swr && swrFormat == frame->format && swrRate == rate &&
        av_channel_layout_compare(&swrLayout, &in) == 0) {
        av_channel_layout_uninit(&in);
        return true;
    }
    AVChannelLayout out{};
    av_channel_layout_default(&out, device.channels);
    SwrContext *raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_S16, device.rate, &in,
                                 AVSampleFormat(frame->format), rate, 0, nullptr);
    av_channel_layout_uninit(&out);
    swr.reset(raw);
    if (rc >= 0) rc = swr_init(raw);
    av_channel_layout_uninit(&swrLayout);
    swrLayout = in;
    swrFormat = frame->format;
    swrRate = rate;
    if (rc < 0) {
        swr.reset();
        if (why) *why = "cannot convert the audio: " + errorText(rc);
        return false;
    }
    return true;
}

// Resamples `count` input frames (null input drains the resampler) into the staging buffer.
void Decoder::Impl::convert(const uint8_t **in, int count) {
    int room = swr_get_out_samples(swr.get(), count);
    if (room <= 0) room = 1024;
    size_t need = size_t(room) * device.channels;
    if (staging.size() < need) staging.resize(need);
    uint8_t *out = reinterpret_cast<uint8_t *>(staging.data());
    int made = swr_convert(swr.get(), &out, room, in, count);
    stagingPos = 0;
    stagingLen = made > 0 ? size_t(made) * device.channels : 0;
}

// Fills the staging buffer with at least one frame. False at the end of the source.
bool Decoder::Impl::refill() {
    while (!flushed) {
        if (!decodeFrame()) {
            flushed = true;
            if (swr) convert(nullptr, 0);
            return stagingLen > 0;
        }
        int count = frame->nb_samples;
        int64_t first = nextFrame;
        if (first < 0) {
            int64_t pts = frame->best_effort_timestamp;
            first = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts - originPts, timeBase, {1, info.rate});
        }
        nextFrame = first + count;
        int skip = int(std::clamp<int64_t>(dropUntil - first, 0, count));
        if (skip == count || !ensureResampler(nullptr)) continue;

        const uint8_t *planes[AV_NUM_DATA_POINTERS] = {};
        int bytes = av_get_bytes_per_sample(AVSampleFormat(frame->format));
        bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
        int channels = frame->ch_layout.nb_channels;
        for (int c = 0; c < (planar ? std::min(channels, AV_NUM_DATA_POINTERS) : 1); ++c)
            planes[c] = frame->extended_data[c] + size_t(skip) * bytes * (planar ? 1 : channels);
        convert(planes, count - skip);
        if (stagingLen > 0) return true;
    }
    return false;
}

int64_t Decoder::Impl::computeLength() const {
    if (info.codecId == AV_CODEC_ID_MP3) {
        int64_t exact = mp3ExactFrames(file->fd());
        if (exact > 0) return exact;
    }
    const AVStream *stream = format->streams[streamIndex];
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return av_rescale_q(stream->duration, timeBase, {1, info.rate});
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        return av_rescale_q(format->duration, AV_TIME_BASE_Q, {1, info.rate});
    return 0;
}

Decoder::Decoder(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}
Decoder::~Decoder() = default;

std::unique_ptr<Decoder> Decoder::open(const std::string &path, const DeviceFormat &device,
                                       std::string *why) {
    std::string ignored;
    if (!why) why = &ignored;
    auto impl = std::make_unique<Impl>();
    impl->device = device;
    impl->file = FileSource::open(path, why);
    if (!impl->file || !impl->openStreams(why)) return nullptr;
    impl->packet.reset(av_packet_alloc());
    impl->frame.reset(av_frame_alloc());
    if (!impl->packet || !impl->frame) return *why = "out of memory", nullptr;

    // A trial decode: headers that merely look like audio (random bytes can) are refused here, and the
    // first frame fixes where source frame 0 lies on the stream's clock.
    if (!impl->decodeFrame()) return *why = "no audio could be decoded", nullptr;
    if (!impl->ensureResampler(why)) return nullptr;
    int64_t pts = impl->frame->best_effort_timestamp;
    impl->originPts = pts == AV_NOPTS_VALUE ? 0 : pts;
    impl->nextFrame = impl->frame->nb_samples;
    impl->convert(const_cast<const uint8_t **>(impl->frame->extended_data), impl->frame->nb_samples);
    impl->info.lengthFrames = impl->computeLength();
    return std::unique_ptr<Decoder>(new Decoder(std::move(impl)));
}

const SourceInfo &Decoder::source() const { return d->info; }

int Decoder::read(int16_t *out, int maxFrames) {
    int done = 0;
    const int channels = d->device.channels;
    while (done < maxFrames) {
        if (d->stagingPos == d->stagingLen && !d->refill()) break;
        size_t take = std::min(d->stagingLen - d->stagingPos, size_t(maxFrames - done) * channels);
        std::memcpy(out + size_t(done) * channels, d->staging.data() + d->stagingPos, take * sizeof(int16_t));
        d->stagingPos += take;
        done += int(take / channels);
    }
    return done;
}

bool Decoder::seek(int64_t frame) {
    int64_t ts = d->originPts + av_rescale_q(frame, {1, d->info.rate}, d->timeBase);
    AVFormatContext *format = d->format.get();
    if (av_seek_frame(format, d->streamIndex, ts, AVSEEK_FLAG_BACKWARD) < 0 &&
        avformat_seek_file(format, d->streamIndex, INT64_MIN, ts, ts, 0) < 0)
        return false;
    avcodec_flush_buffers(d->codec.get());
    d->swr.reset();
    d->stagingPos = d->stagingLen = 0;
    d->nextFrame = -1;
    d->dropUntil = frame;
    d->inputDone = d->flushed = false;
    d->errors = 0;
    return true;
}

}  // namespace audio
