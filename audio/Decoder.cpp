#include "Decoder.h"

#include "FileSource.h"
#include "Formats.h"
#include "Length.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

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
// failed rather than being read to its last byte one error at a time.
constexpr int kMaxConsecutiveErrors = 64;
// The trial decode at open gives up after this many packets without a frame: a create costs a bounded
// read whatever the file's size.
constexpr int kTrialPackets = 512;
// Input frames converted at a time, so the staging buffer stays small (at most 44.1 times this, for
// the lowest admitted rate) however large a decoded frame is.
constexpr int kSliceFrames = 4096;
// The most samples per channel a decoder may put in one frame: above every real codec's frame (a
// Monkey's Audio "extra high" frame holds 294,912), so no header word can make a decoder allocate more.
constexpr int kMaxFrameSamples = 1 << 19;
// A running estimate of the length starts from this many bytes read: below it, the first frames of
// a file that starts with silence (which costs a VBR encoder next to nothing) would make it far too long.
constexpr int64_t kEstimateBytes = 256 * 1024;
// A decoder makes a place from what comes before it: an MP3 frame borrows bits from the frames before
// it, and WMA's decoder gives nothing for the first packets it is fed. A seek starts this far before its
// target and decodes its way in, throwing away what lies before the target.
constexpr int64_t kSeekPrerollMs = 200;
// ... and when the first sound decoded still begins after the target, it starts again further back,
// at most this many times.
constexpr int kSeekRetries = 3;
// The stream analysis at open reads at most Decoder::kProbeBytes of packets and this much of the sound.
// Every decoder of the five types knows its format from its header or its first frame.
constexpr int64_t kAnalyzeMicroseconds = 1'000'000;

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// A file is played alone: whatever a demuxer wants to open beside it (a playlist's entries, a
// manifest's addresses, a stream description's sockets) is refused.
int refuseNestedOpen(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
    return AVERROR(EPERM);
}

int isInterrupted(void *flag) { return static_cast<std::atomic<bool> *>(flag)->load(std::memory_order_relaxed); }

// Mixes a layout the resampler cannot place onto the device's channels: input channel i goes to
// output channel i mod out (and each output takes input o mod in when there are fewer inputs), every
// output at unit total gain.
std::vector<double> spreadMatrix(int in, int out) {
    std::vector<double> m(size_t(in) * out, 0.0);
    for (int o = 0; o < out; ++o) {
        int count = 0;
        for (int i = 0; i < in; ++i) count += (i % out == o || (in < out && o % in == i));
        for (int i = 0; i < in; ++i)
            if (i % out == o || (in < out && o % in == i)) m[size_t(o) * in + i] = 1.0 / count;
    }
    return m;
}

// The channels the resampler's own mix down places: fronts, centres, sides and backs, and the
// low-frequency ones, which it leaves out by design. Others (heights, wides, direct surrounds) it
// leaves silent unless the device has them.
bool mixedDownByTheResampler(AVChannel channel) {
    switch (channel) {
    case AV_CHAN_FRONT_LEFT: case AV_CHAN_FRONT_RIGHT: case AV_CHAN_FRONT_CENTER: case AV_CHAN_LOW_FREQUENCY:
    case AV_CHAN_BACK_LEFT: case AV_CHAN_BACK_RIGHT: case AV_CHAN_FRONT_LEFT_OF_CENTER:
    case AV_CHAN_FRONT_RIGHT_OF_CENTER: case AV_CHAN_BACK_CENTER: case AV_CHAN_SIDE_LEFT: case AV_CHAN_SIDE_RIGHT:
    case AV_CHAN_LOW_FREQUENCY_2:
        return true;
    default:
        return false;
    }
}

// Whether the resampler's own mix of `in` onto `out` gives every channel of `in` its part in the sound.
bool mixHearsEveryChannel(const AVChannelLayout &in, const AVChannelLayout &out) {
    if (in.order != AV_CHANNEL_ORDER_NATIVE) return false;
    for (int i = 0; i < in.nb_channels; ++i) {
        const AVChannel channel = av_channel_layout_channel_from_index(&in, unsigned(i));
        if (!mixedDownByTheResampler(channel) && av_channel_layout_index_from_channel(&out, channel) < 0)
            return false;
    }
    return true;
}

// Which side of the listener a channel sounds on: -1 left, 1 right, 0 the middle (and channels this
// does not know, which are heard on both sides).
int sideOf(AVChannel channel) {
    switch (channel) {
    case AV_CHAN_FRONT_LEFT: case AV_CHAN_BACK_LEFT: case AV_CHAN_FRONT_LEFT_OF_CENTER: case AV_CHAN_SIDE_LEFT:
    case AV_CHAN_TOP_FRONT_LEFT: case AV_CHAN_TOP_BACK_LEFT: case AV_CHAN_STEREO_LEFT: case AV_CHAN_WIDE_LEFT:
    case AV_CHAN_SURROUND_DIRECT_LEFT: case AV_CHAN_TOP_SIDE_LEFT: case AV_CHAN_BOTTOM_FRONT_LEFT:
        return -1;
    case AV_CHAN_FRONT_RIGHT: case AV_CHAN_BACK_RIGHT: case AV_CHAN_FRONT_RIGHT_OF_CENTER: case AV_CHAN_SIDE_RIGHT:
    case AV_CHAN_TOP_FRONT_RIGHT: case AV_CHAN_TOP_BACK_RIGHT: case AV_CHAN_STEREO_RIGHT: case AV_CHAN_WIDE_RIGHT:
    case AV_CHAN_SURROUND_DIRECT_RIGHT: case AV_CHAN_TOP_SIDE_RIGHT: case AV_CHAN_BOTTOM_FRONT_RIGHT:
        return 1;
    default:
        return 0;
    }
}

// Mixes a layout whose positions are known onto one or two channels, for layouts whose channels the
// resampler's own mix would leave out (a 7.1.4 file's heights): as that mix does, the fronts at full
// weight and the others at -3 dB, each on its side and the middle's on both at a further -3 dB, the
// low-frequency ones left out; all scaled alike so that no output can clip.
std::vector<double> placedMatrix(const AVChannelLayout &in, int out) {
    const int channels = in.nb_channels;
    std::vector<double> m(size_t(channels) * out, 0.0);
    for (int i = 0; i < channels; ++i) {
        const AVChannel channel = av_channel_layout_channel_from_index(&in, unsigned(i));
        if (channel == AV_CHAN_LOW_FREQUENCY || channel == AV_CHAN_LOW_FREQUENCY_2) continue;
        const bool front = channel == AV_CHAN_FRONT_LEFT || channel == AV_CHAN_FRONT_RIGHT ||
                           channel == AV_CHAN_FRONT_CENTER;
        const double weight = front ? 1.0 : M_SQRT1_2;
        const int side = sideOf(channel);
        if (out == 1) {
            m[size_t(i)] = weight;
            continue;
        }
        if (side <= 0) m[size_t(i)] = side == 0 ? weight * M_SQRT1_2 : weight;
        if (side >= 0) m[size_t(channels) + i] = side == 0 ? weight * M_SQRT1_2 : weight;
    }
    // One factor for every output, so that a layout with more on one side keeps its balance.
    double most = 1;
    for (int o = 0; o < out; ++o) {
        double sum = 0;
        for (int i = 0; i < channels; ++i) sum += m[size_t(o) * channels + i];
        most = std::max(most, sum);
    }
    for (double &weight : m) weight /= most;
    return m;
}

}  // namespace

struct Decoder::Impl {
    enum class Got { Frame, End, Error };

    DeviceFormat device;
    SourceInfo info;
    Tags tags;
    std::atomic<bool> interrupted{false};  // declared before the file source, which reads it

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
    bool flushed = false;       // decoding has ended and the resampler's tail has been drained
    bool failed = false;        // ... and it ended on an error
    std::string error;
    int errors = 0;
    int packetBudget = -1;      // packets decodeFrame may still read; -1 for no limit
    int64_t trialBytes = 0;     // bytes of the packets that made the first frame
    int64_t trialFrames = 0;    // source frames of the first frame
    int64_t dataStart = -1;     // file offset of the first packet, where known
    int64_t dataRead = -1;      // file offset just past the latest packet read, where known
    int64_t fileSize = -1;      // bytes, when opened
    int64_t endFrame = -1;      // source frames, once decoding reached the end of the file

    // The input format the resampler was built for.
    int swrFormat = -1, swrRate = 0;
    AVChannelLayout swrLayout{};

    // The decoded frame being converted, a slice at a time.
    int frameSamples = 0, frameDone = 0;
    std::vector<const uint8_t *> planes;

    // Converted PCM waiting to be read: device frames, interleaved.
    std::vector<int16_t> staging;
    size_t stagingPos = 0, stagingLen = 0;  // in samples

    ~Impl() { av_channel_layout_uninit(&swrLayout); }

    bool openContainer(std::string *why);
    bool openCodec(std::string *why);
    Got fail(std::string why) {
        failed = true;
        error = std::move(why);
        return Got::Error;
    }
    Got decodeFrame();
    SwrContext *makeResampler(const AVChannelLayout &in, AVSampleFormat fmt, int rate, bool spread) const;
    bool ensureResampler(std::string *why);
    int64_t stampedFrame() const;
    bool takeFrame();
    bool seekFrom(int64_t from);
    void convert(const uint8_t **in, int count);
    bool refill();
    int64_t computeLength(bool *exact) const;
    bool lengthIsRecorded() const;
};

bool Decoder::Impl::openContainer(std::string *why) {
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw) return *why = "out of memory", false;
    raw->pb = file->io();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->io_open = refuseNestedOpen;
    raw->interrupt_callback = AVIOInterruptCB{isInterrupted, &interrupted};
    // The content decides the format (no name is given, so no extension is consulted), and only the
    // five types' demuxers may take it; stream analysis may run only their decoders.
    AVDictionary *options = nullptr;
    av_dict_set(&options, "format_whitelist", kPlayableContainers, 0);
    av_dict_set(&options, "codec_whitelist", playableDecoderNames().c_str(), 0);
    // What the stream analysis may read, set here rather than left to the library, whose default has
    // grown (FFmpeg 7.1 reads 5.6 s of a PCM WAV before the first sound, 5.1 2.2 s): a bound on the
    // reading before the first sound on a slow share, and on the memory it holds.
    av_dict_set_int(&options, "probesize", Decoder::kProbeBytes, 0);
    av_dict_set_int(&options, "analyzeduration", kAnalyzeMicroseconds, 0);
    int rc = avformat_open_input(&raw, "", nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) return *why = "not a playable format: " + errorText(rc), false;
    format.reset(raw);
    rc = avformat_find_stream_info(raw, nullptr);
    if (rc < 0) return *why = "no stream information: " + errorText(rc), false;
    return true;
}

bool Decoder::Impl::openCodec(std::string *why) {
    AVFormatContext *raw = format.get();
    const AVCodec *decoder = nullptr;
    streamIndex = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (streamIndex < 0 || !isPlayableCodec(raw->streams[streamIndex]->codecpar->codec_id)) {
        streamIndex = -1;
        for (unsigned i = 0; i < raw->nb_streams && streamIndex < 0; ++i) {
            const AVCodecParameters *par = raw->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_AUDIO && isPlayableCodec(par->codec_id))
                streamIndex = int(i), decoder = avcodec_find_decoder(par->codec_id);
        }
    }
    if (streamIndex < 0 || !decoder) return *why = "no playable audio stream", false;
    const AVStream *stream = raw->streams[streamIndex];
    const AVCodecParameters *par = stream->codecpar;
    if (!plausibleAudio(par->sample_rate, par->ch_layout.nb_channels))
        return *why = "implausible audio: " + std::to_string(par->sample_rate) + " Hz, " +
                      std::to_string(par->ch_layout.nb_channels) + " channels",
               false;
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        if (int(i) != streamIndex) raw->streams[i]->discard = AVDISCARD_ALL;

    codec.reset(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), par) < 0) return *why = "out of memory", false;
    codec->thread_count = 1;
    codec->max_samples = kMaxFrameSamples;
    // The decoder moves a frame's timestamp past the samples it skips (an MP3's encoder and decoder
    // delay) only when it knows the packets' clock; without it a frame after a seek is placed that
    // much too early and the position runs ahead of the sound.
    codec->pkt_timebase = stream->time_base;
    int rc = avcodec_open2(codec.get(), decoder, nullptr);
    if (rc < 0) return *why = "codec refused the stream: " + errorText(rc), false;

    timeBase = stream->time_base;
    if (timeBase.num <= 0 || timeBase.den <= 0) return *why = "stream without a clock", false;
    info.rate = par->sample_rate;
    info.channels = par->ch_layout.nb_channels;
    info.codecId = par->codec_id;
    info.bitsPerSample = par->bits_per_raw_sample ? par->bits_per_raw_sample : par->bits_per_coded_sample;
    return true;
}

// Leaves the next decoded frame in `frame`. End at the end of the file; Error, with the reason in
// `error`, when reading or decoding fails for good.
Decoder::Impl::Got Decoder::Impl::decodeFrame() {
    for (;;) {
        int rc = avcodec_receive_frame(codec.get(), frame.get());
        if (rc == 0) return errors = 0, Got::Frame;
        if (rc == AVERROR_EOF) return Got::End;
        if (rc != AVERROR(EAGAIN) && ++errors > kMaxConsecutiveErrors) return fail("cannot decode: " + errorText(rc));
        if (inputDone) return Got::End;
        if (packetBudget == 0) return fail("no audio in the first packets");
        if (packetBudget > 0) --packetBudget;

        rc = av_read_frame(format.get(), packet.get());
        if (rc == AVERROR_EOF) {
            inputDone = true;
            avcodec_send_packet(codec.get(), nullptr);  // drain what the codec still holds
            continue;
        }
        if (rc < 0) return fail("cannot read: " + errorText(rc));
        if (packet->stream_index == streamIndex) {
            if (packetBudget >= 0) trialBytes += packet->size;
            if (dataStart < 0) dataStart = packet->pos;
            if (packet->pos >= 0) dataRead = packet->pos + packet->size;
            rc = avcodec_send_packet(codec.get(), packet.get());
            if (rc < 0 && rc != AVERROR(EAGAIN) && ++errors > kMaxConsecutiveErrors) {
                av_packet_unref(packet.get());
                return fail("cannot decode: " + errorText(rc));
            }
        }
        av_packet_unref(packet.get());
    }
}

// A resampler from the given input to the device's format, or null. Channels are mixed by the
// resampler's own mix where it hears them all, else by placedMatrix() onto one or two channels, else
// (null here) not at all. `spread` ignores the input's channel positions and mixes by spreadMatrix(),
// for layouts that have none.
SwrContext *Decoder::Impl::makeResampler(const AVChannelLayout &in, AVSampleFormat fmt, int rate,
                                         bool spread) const {
    AVChannelLayout out{}, unplaced{};
    av_channel_layout_default(&out, device.channels);
    unplaced.order = AV_CHANNEL_ORDER_UNSPEC;
    unplaced.nb_channels = in.nb_channels;
    std::vector<double> matrix;
    const bool heard = spread || mixHearsEveryChannel(in, out);
    if (!heard && device.channels > 2) {
        av_channel_layout_uninit(&out);
        return nullptr;
    }
    if (spread) matrix = spreadMatrix(in.nb_channels, device.channels);
    if (!heard) matrix = placedMatrix(in, device.channels);
    // FFmpeg 5.1 takes the layouts by non-const pointer but only reads them.
    AVChannelLayout *from = spread ? &unplaced : const_cast<AVChannelLayout *>(&in);
    SwrContext *s = nullptr;
    int rc = swr_alloc_set_opts2(&s, &out, AV_SAMPLE_FMT_S16, device.rate, from, fmt, rate, 0, nullptr);
    av_channel_layout_uninit(&out);
    if (rc >= 0 && !matrix.empty()) rc = swr_set_matrix(s, matrix.data(), in.nb_channels);
    if (rc >= 0) rc = swr_init(s);
    if (rc < 0) swr_free(&s);
    return s;
}

// Readies the resampler for `frame`, refusing what no real audio holds.
bool Decoder::Impl::ensureResampler(std::string *why) {
    const int channels = frame->ch_layout.nb_channels;
    const int rate = frame->sample_rate ? frame->sample_rate : info.rate;
    const auto fmt = AVSampleFormat(frame->format);
    if (fmt <= AV_SAMPLE_FMT_NONE || fmt >= AV_SAMPLE_FMT_NB || !plausibleAudio(rate, channels)) {
        if (why) *why = "implausible decoded audio";
        return false;
    }
    AVChannelLayout in{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_copy(&in, &frame->ch_layout) < 0) {
        // Channels the file does not place are taken in the usual layout for their count, where the
        // resampler's mix places every channel of it; else spread. FFmpeg's releases guess different
        // layouts for some counts (7.1 heights for 10, 12 and 14, where 5.1 has none): a guess with
        // channels the usual mix leaves out is not taken, so that such a file sounds the same on either.
        av_channel_layout_default(&in, channels);
        bool usual = in.order == AV_CHANNEL_ORDER_NATIVE;
        for (int i = 0; usual && i < channels; ++i)
            usual = mixedDownByTheResampler(av_channel_layout_channel_from_index(&in, unsigned(i)));
        if (!usual) {
            av_channel_layout_uninit(&in);
            in.order = AV_CHANNEL_ORDER_UNSPEC;
            in.nb_channels = channels;
        }
    }
    if (swr && swrFormat == fmt && swrRate == rate && av_channel_layout_compare(&swrLayout, &in) == 0) {
        av_channel_layout_uninit(&in);
        return true;
    }
    // Channels with positions are mixed by them; others (no layout, or one the resampler cannot place)
    // are spread over the device's channels, so that every channel is heard.
    SwrContext *made = in.order == AV_CHANNEL_ORDER_UNSPEC ? nullptr : makeResampler(in, fmt, rate, false);
    if (!made) made = makeResampler(in, fmt, rate, true);
    swr.reset(made);
    av_channel_layout_uninit(&swrLayout);
    swrLayout = in;
    swrFormat = fmt;
    swrRate = rate;
    if (!made && why) *why = "cannot convert the audio";
    return made != nullptr;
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

// The source frame where the frame just decoded begins, by its timestamp.
int64_t Decoder::Impl::stampedFrame() const {
    const int64_t pts = frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) return 0;
    // Saturated and bounded: a damaged file's stamps may lie anywhere in 64 bits.
    const int64_t at = av_rescale_q(av_sat_sub64(pts, originPts), timeBase, {1, info.rate});
    return std::clamp(at, -kMaxLengthFrames, kMaxLengthFrames);
}

// Places the frame just decoded on the source's timeline and readies its samples for conversion.
// False when none of them is to be heard.
bool Decoder::Impl::takeFrame() {
    const int count = frame->nb_samples;
    const int64_t first = nextFrame >= 0 ? nextFrame : stampedFrame();
    nextFrame = first + count;
    const int skip = int(std::clamp<int64_t>(dropUntil - first, 0, count));
    if (count <= 0 || skip == count || !ensureResampler(nullptr)) return false;
    frameSamples = count;
    frameDone = skip;
    return true;
}

// Fills the staging buffer with at least one frame. False at the end of the source.
bool Decoder::Impl::refill() {
    for (;;) {
        if (frameDone < frameSamples) {
            const int n = std::min(frameSamples - frameDone, kSliceFrames);
            const auto fmt = AVSampleFormat(frame->format);
            const int bytes = av_get_bytes_per_sample(fmt);
            const bool planar = av_sample_fmt_is_planar(fmt);
            const int channels = frame->ch_layout.nb_channels;
            // One pointer per plane: as many as there are channels when planar, however many that is.
            planes.resize(planar ? size_t(channels) : 1);
            const size_t offset = size_t(frameDone) * bytes * (planar ? 1 : channels);
            for (size_t c = 0; c < planes.size(); ++c) planes[c] = frame->extended_data[c] + offset;
            frameDone += n;
            convert(planes.data(), n);
            if (stagingLen > 0) return true;
            continue;
        }
        if (flushed) return false;
        if (decodeFrame() != Got::Frame) {
            flushed = true;
            // The end of the file, not a read that failed on the way: a later play may get further.
            if (nextFrame > 0 && !failed) endFrame = nextFrame;
            if (swr) convert(nullptr, 0);
            return stagingLen > 0;
        }
        takeFrame();
    }
}

// Whether the length at open is a count the file records, rather than FFmpeg's estimate. An MP3's is
// exact only when its Xing count agrees with the file (mp3ExactFrames); FFmpeg takes that count
// unchecked, and estimates from the bit rate where there is none.
bool Decoder::Impl::lengthIsRecorded() const {
    if (info.codecId == AV_CODEC_ID_MP3 || info.codecId == AV_CODEC_ID_MP2 || info.codecId == AV_CODEC_ID_MP1)
        return false;
    const AVStream *stream = format->streams[streamIndex];
    return format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE &&
           ((stream->duration != AV_NOPTS_VALUE && stream->duration > 0) ||
            (format->duration != AV_NOPTS_VALUE && format->duration > 0));
}

// The container's count, where it records one; else an estimate from the file's size and its bit
// rate (the container's, or what the first frame's packets cost); never less than what the trial
// decode already produced.
int64_t Decoder::Impl::computeLength(bool *exact) const {
    if (info.codecId == AV_CODEC_ID_MP3) {
        int64_t counted = mp3ExactFrames(*file, fileSize);
        if (counted > 0) return *exact = true, std::min(counted, kMaxLengthFrames);
    }
    *exact = lengthIsRecorded();
    const AVStream *stream = format->streams[streamIndex];
    int64_t length = 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        length = av_rescale_q(stream->duration, timeBase, {1, info.rate});
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        length = av_rescale_q(format->duration, AV_TIME_BASE_Q, {1, info.rate});
    if (length <= 0 && fileSize > 0) {
        const int64_t bytes = fileSize - std::clamp<int64_t>(dataStart, 0, fileSize);
        const int64_t bitRate = stream->codecpar->bit_rate > 0 ? stream->codecpar->bit_rate : format->bit_rate;
        if (bitRate > 0) length = av_rescale(bytes, int64_t(8) * info.rate, bitRate);
        else if (trialBytes > 0) length = av_rescale(bytes, trialFrames, trialBytes);
    }
    return std::clamp<int64_t>(length, trialFrames, kMaxLengthFrames);
}

Decoder::Decoder(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}
Decoder::~Decoder() = default;

std::unique_ptr<Decoder> Decoder::open(const std::string &path, const DeviceFormat &device,
                                       std::string *why) {
    std::string ignored;
    if (!why) why = &ignored;
    auto impl = std::make_unique<Impl>();
    impl->device = device;
    impl->file = FileSource::open(path, why, &impl->interrupted);
    return finishOpen(std::move(impl), why);
}

std::unique_ptr<Decoder> Decoder::open(int fd, const DeviceFormat &device, std::string *why) {
    std::string ignored;
    if (!why) why = &ignored;
    auto impl = std::make_unique<Impl>();
    impl->device = device;
    impl->file = FileSource::adopt(fd, why, &impl->interrupted);
    return finishOpen(std::move(impl), why);
}

std::unique_ptr<Decoder> Decoder::finishOpen(std::unique_ptr<Impl> impl, std::string *why) {
    if (!impl->file || !impl->openContainer(why) || !impl->openCodec(why)) return nullptr;
    impl->tags = readTags(impl->format.get());
    impl->packet.reset(av_packet_alloc());
    impl->frame.reset(av_frame_alloc());
    if (!impl->packet || !impl->frame) return *why = "out of memory", nullptr;

    // A trial decode: headers that merely look like audio (random bytes can) are refused here, and the
    // first frame fixes where source frame 0 lies on the stream's clock.
    impl->packetBudget = kTrialPackets;
    if (impl->decodeFrame() != Impl::Got::Frame)
        return *why = impl->failed ? impl->error : "no audio could be decoded", nullptr;
    impl->packetBudget = -1;
    if (!impl->ensureResampler(why)) return nullptr;
    int64_t pts = impl->frame->best_effort_timestamp;
    impl->originPts = pts == AV_NOPTS_VALUE ? 0 : pts;
    impl->trialFrames = std::max(impl->frame->nb_samples, 1);
    impl->takeFrame();
    impl->fileSize = impl->file->size();
    impl->info.lengthFrames = impl->computeLength(&impl->info.lengthExact);
    return std::unique_ptr<Decoder>(new Decoder(std::move(impl)));
}

const SourceInfo &Decoder::source() const { return d->info; }
Tags Decoder::takeTags() { return std::move(d->tags); }
bool Decoder::failed() const { return d->failed; }
const std::string &Decoder::error() const { return d->error; }
void Decoder::interrupt() { d->interrupted.store(true, std::memory_order_relaxed); }
int64_t Decoder::busySince() const { return d->file->busySince(); }

int64_t Decoder::position() const { return std::max<int64_t>(d->nextFrame, 0); }

int64_t Decoder::lengthNow() const {
    if (d->endFrame > 0) return std::min(d->endFrame, kMaxLengthFrames);
    const int64_t decoded = position();
    int64_t length = d->info.lengthFrames;
    // What the bytes read so far made, scaled to the bytes the file holds: a bit rate measured over
    // far more than the first frames. Counted from the open's first packet, so after a seek too.
    const int64_t start = std::max<int64_t>(d->dataStart, 0), read = d->dataRead - start;
    if (!d->info.lengthExact && read >= kEstimateBytes && decoded > 0) {
        if (d->fileSize > start) length = av_rescale(d->fileSize - start, decoded, read);
    }
    return std::clamp<int64_t>(length, decoded, kMaxLengthFrames);
}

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

// Moves the demuxer to the packet at or before source frame `from` and forgets what was decoded.
bool Decoder::Impl::seekFrom(int64_t from) {
    const int64_t ts = av_sat_add64(originPts, av_rescale_q(from, {1, info.rate}, timeBase));
    if (av_seek_frame(format.get(), streamIndex, ts, AVSEEK_FLAG_BACKWARD) < 0 &&
        avformat_seek_file(format.get(), streamIndex, INT64_MIN, ts, ts, 0) < 0)
        return false;
    avcodec_flush_buffers(codec.get());
    swr.reset();
    stagingPos = stagingLen = 0;
    frameSamples = frameDone = 0;
    nextFrame = -1;
    inputDone = flushed = failed = false;
    dataRead = -1;
    error.clear();
    errors = 0;
    return true;
}

bool Decoder::seek(int64_t frame) {
    int64_t preroll = av_rescale(kSeekPrerollMs, d->info.rate, 1000);
    int64_t landed = -1;  // where the latest try began
    for (int tries = 0;; ++tries) {
        int64_t from = std::max<int64_t>(frame - preroll, 0);
        if (!d->seekFrom(from)) {
            // A file that lets a seek land and refuses one further back: where the try before began will do.
            if (landed < 0 || !d->seekFrom(landed)) {
                d->failed = true;
                d->error = "cannot seek";
                return false;
            }
            from = landed;
            tries = kSeekRetries;
        }
        landed = from;
        d->dropUntil = frame;
        // The first frame tells where the demuxer and the decoder together really start.
        if (d->decodeFrame() != Impl::Got::Frame) {
            d->flushed = true;  // the end, or an error that read() reports
            return true;
        }
        const int64_t at = d->stampedFrame();
        if (at <= frame || from == 0 || tries == kSeekRetries) {
            d->takeFrame();
            return true;
        }
        // Further back than the start is the start (and keeps a wild stamp's sum in range).
        const int64_t late = at - frame;
        preroll = late >= frame ? frame : std::min(4 * preroll + late, frame);
    }
}

}  // namespace audio
