// The sound server through its own client library, handed a couple of seconds at a time.
//
// The server keeps up to kTarget of our sound and asks for more only once kRequest of it has played,
// so this process wakes about once a second to mix, and the decoder fills its ring in bursts to match.
// What that costs in responsiveness is won back by cutting: a pause, a stop or a seek drops what the
// server holds (cork and flush) and the streams decode again from what was heard.
//
// Threads: the client library's own thread runs every callback, with the library's lock held. Any
// other thread takes that lock around each call into the library; the library never blocks on the
// server, so neither does anything here. Lock order: the library's lock, then the feed's mix lock.
#include "Device.h"
#include "FileSystems.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <vector>

#if QARVEL_PULSE
#include <pulse/pulseaudio.h>
#endif

#ifndef QARVEL_NAME
#define QARVEL_NAME "Qarvel"
#endif

namespace audio {

bool pulseWanted() {
#if QARVEL_PULSE
    const char *driver = std::getenv("SDL_AUDIODRIVER");
    return !driver || !*driver;
#else
    return false;
#endif
}

#if !QARVEL_PULSE

std::unique_ptr<Device> openPulseDevice(const std::shared_ptr<Feed> &, const std::function<bool()> &, bool *noServer) {
    *noServer = true;
    return nullptr;
}

#else

namespace {

using namespace std::chrono_literals;

// What the server holds of ours at most, and how much of it must have played before it asks again.
// The server keeps part of the target in the sink itself, (kTarget - 2 kRequest) / 2: half a second,
// so the sink too wakes seldom rather than at its shortest latency.
constexpr auto kTarget = 3000ms;
constexpr auto kRequest = 1000ms;
// A playing stream whose server has said nothing for this long has stopped answering. The library
// asks for the server's timing at least every 1.5 s while a stream plays, and the server asks for
// sound every kRequest.
constexpr auto kSilentServer = 3000ms;
// Past this without a word, the library's clock is not followed any further.
constexpr auto kOverdue = 1600ms;
// While a stream has more to come than it could give (it is starting, or was just cut), the device
// looks again after this, doubling while nothing comes, up to kRetryMost.
constexpr auto kRetryFirst = 10ms;
constexpr auto kRetryMost = 160ms;
// How often the output thread looks at the connection: a lost one also reports itself at once.
constexpr auto kWatchPulse = 1000ms;

size_t bytesOf(std::chrono::milliseconds span, const DeviceFormat &format) {
    return size_t(format.rate) * size_t(span.count()) / 1000 * size_t(format.channels) * sizeof(int16_t);
}

// Wakes the output thread, which waits for the server's answers without the library's lock.
struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    void notify() {
        std::lock_guard lock(mutex);
        changed.notify_all();
    }
};

class PulseDevice final : public Device {
public:
    explicit PulseDevice(std::shared_ptr<Feed> feed)
        : feed_(std::move(feed)),
          frameBytes_(size_t(feed_->format.channels) * sizeof(int16_t)),
          buffer_(bytesOf(kTarget, feed_->format) / sizeof(int16_t)) {}

    ~PulseDevice() override { release(); }

    // Connects and waits for the server's answer, however long it takes, unless cancelled.
    bool open(const std::function<bool()> &cancelled, bool *noServer) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        pa_proplist *props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, QARVEL_NAME);
        pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "audio-x-generic");
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), QARVEL_NAME, props);
        pa_proplist_free(props);
        if (!context_) return false;
        pa_context_set_state_callback(context_, &PulseDevice::contextState, this);
        // Never start a server of our own: the desktop runs one, or there is none.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            *noServer = true;
            return false;
        }
        if (pa_threaded_mainloop_start(loop_) < 0) return false;
        const pa_context_state_t reached = waitForContext(cancelled);
        if (reached != PA_CONTEXT_READY) {
            *noServer = reached == PA_CONTEXT_FAILED || reached == PA_CONTEXT_TERMINATED;
            return false;
        }
        return connectStream(cancelled);
    }

    bool lost() override {
        pa_threaded_mainloop_lock(loop_);
        const bool gone = pa_context_get_state(context_) != PA_CONTEXT_READY ||
                          pa_stream_get_state(stream_) != PA_STREAM_READY;
        const bool silent = !corked_ && steadyNs() - lastAnswer_ > std::chrono::nanoseconds(kSilentServer).count();
        // The library's clock runs on by itself between the server's words: of a server that stopped
        // answering, only what it had played when it last answered is known to be heard.
        if (silent) hung_ = true;
        pa_threaded_mainloop_unlock(loop_);
        return gone || silent;
    }

    int64_t played() override {
        pa_threaded_mainloop_lock(loop_);
        const int64_t heard = playedLocked();
        pa_threaded_mainloop_unlock(loop_);
        return heard;
    }

    int64_t cut(bool hold) override {
        pa_threaded_mainloop_lock(loop_);
        const int64_t heard = playedLocked();
        if (hold && !corked_) {
            corked_ = true;
            done(pa_stream_cork(stream_, 1, nullptr, nullptr));
        }
        done(pa_stream_flush(stream_, nullptr, nullptr));
        {
            // What comes next goes where the server's queue now ends: at what was being heard.
            std::lock_guard lock(feed_->mix);
            feed_->written = heard;
        }
        retryDelay_ = kRetryFirst;
        pa_threaded_mainloop_unlock(loop_);
        return heard;
    }

    void resume() override {
        pa_threaded_mainloop_lock(loop_);
        if (corked_) {
            corked_ = false;
            lastAnswer_ = steadyNs();  // the server's silence while held says nothing
            done(pa_stream_cork(stream_, 0, nullptr, nullptr));
        }
        write();
        pa_threaded_mainloop_unlock(loop_);
    }

    bool close() override {
        {
            std::lock_guard lock(feed_->mix);
            live_ = false;
        }
        release();
        return true;
    }

    std::chrono::milliseconds watchEvery() const override { return kWatchPulse; }

private:
    // An operation is not made once the stream has failed (the server died a moment ago): the output
    // thread notices that on its next look.
    static void done(pa_operation *operation) {
        if (operation) pa_operation_unref(operation);
    }

    pa_context_state_t waitForContext(const std::function<bool()> &cancelled) {
        for (;;) {
            pa_threaded_mainloop_lock(loop_);
            const pa_context_state_t state = pa_context_get_state(context_);
            pa_threaded_mainloop_unlock(loop_);
            if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state) || cancelled()) return state;
            std::unique_lock lock(waiter_.mutex);
            waiter_.changed.wait_for(lock, 100ms);
        }
    }

    bool connectStream(const std::function<bool()> &cancelled) {
        const DeviceFormat &format = feed_->format;
        pa_sample_spec spec{PA_SAMPLE_S16NE, uint32_t(format.rate), uint8_t(format.channels)};
        pa_channel_map map;
        pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(bytesOf(kTarget, format));
        attr.minreq = uint32_t(bytesOf(kRequest, format));
        // Playback starts with the first frame written, and stops when the queue runs dry rather
        // than play on into silence, so that what is written next is heard where it was written.
        attr.prebuf = uint32_t(frameBytes_);
        attr.fragsize = uint32_t(-1);

        pa_threaded_mainloop_lock(loop_);
        stream_ = pa_stream_new(context_, "Music", &spec, &map);
        bool ok = stream_ != nullptr;
        if (ok) {
            pa_stream_set_state_callback(stream_, &PulseDevice::streamState, this);
            pa_stream_set_write_callback(stream_, &PulseDevice::requested, this);
            pa_stream_set_latency_update_callback(stream_, &PulseDevice::timingCame, this);
            pa_stream_set_underflow_callback(stream_, &PulseDevice::ranDry, this);
            {
                std::lock_guard lock(feed_->mix);
                base_ = lastPlayed_ = playedAtAnswer_ = feed_->written;
            }
            lastAnswer_ = steadyNs();
            ok = pa_stream_connect_playback(stream_, nullptr, &attr,
                                            pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                              PA_STREAM_NOT_MONOTONIC | PA_STREAM_ADJUST_LATENCY),
                                            nullptr, nullptr) == 0;
        }
        pa_threaded_mainloop_unlock(loop_);
        if (!ok) return false;
        for (;;) {
            pa_threaded_mainloop_lock(loop_);
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            const bool contextGood = PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
            pa_threaded_mainloop_unlock(loop_);
            if (state == PA_STREAM_READY) return true;
            if (!PA_STREAM_IS_GOOD(state) || !contextGood || cancelled()) return false;
            std::unique_lock lock(waiter_.mutex);
            waiter_.changed.wait_for(lock, 100ms);
        }
    }

    // Under the library's lock. The server's clock of this stream, in frames since it was made, from
    // the timeline frame the stream began at; no further than what was handed.
    // Once the server has run out of our sound, all of it has been heard, though its clock may stop a
    // few frames short (what the sink still held when it said so).
    int64_t playedLocked() {
        if (hung_) return playedAtAnswer_;
        pa_usec_t usec = 0;
        // Only while the server says the stream plays: before its first sound the library's clock runs
        // on through the sink's latency as if it played.
        // Nor once the server is overdue with its next word: the library's clock would run on by itself
        // over a server that has stopped.
        const bool overdue = steadyNs() - lastAnswer_ > std::chrono::nanoseconds(kOverdue).count();
        const pa_timing_info *timing = stream_ ? pa_stream_get_timing_info(stream_) : nullptr;
        if (timing && timing->playing && !overdue && pa_stream_get_time(stream_, &usec) == 0)
            lastPlayed_ = std::max(lastPlayed_, base_ + int64_t(usec * uint64_t(feed_->format.rate) / 1000000));
        // The server's own account says the same, should its word that it ran dry have been passed over.
        const bool drained = timing && !timing->playing && !timing->read_index_corrupt &&
                             !timing->write_index_corrupt && timing->read_index >= timing->write_index;
        std::lock_guard lock(feed_->mix);
        if (ranDry_ || drained) return lastPlayed_ = std::max(lastPlayed_, feed_->written);
        // The last frame counts as heard only on the server's word: a stream must not end on the
        // library's guess while its end is still in the server.
        return std::min(lastPlayed_, feed_->written - 1);
    }

    // Under the library's lock: hands the server what the streams have, up to what it has room for.
    void write() {
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        const size_t room = pa_stream_writable_size(stream_);
        if (room == size_t(-1)) return;
        const int frames = int(std::min(room, buffer_.size() * sizeof(int16_t)) / frameBytes_);
        if (frames <= 0) return;
        MixResult got;
        {
            std::lock_guard lock(feed_->mix);
            got = feed_->pull(buffer_.data(), frames, live_, false);
        }
        if (got.frames > 0) {
            pa_stream_write(stream_, buffer_.data(), size_t(got.frames) * frameBytes_, nullptr, 0, PA_SEEK_RELATIVE);
            ranDry_ = false;
        }
        if (got.more && got.frames < frames) {
            // The streams are behind the server: look again soon, and less soon while nothing comes.
            retryDelay_ = got.frames > 0 ? kRetryFirst : std::min(retryDelay_ * 2, std::chrono::milliseconds(kRetryMost));
            const pa_usec_t when = pa_rtclock_now() + pa_usec_t(std::chrono::microseconds(retryDelay_).count());
            if (retry_) pa_context_rttime_restart(context_, retry_, when);
            else retry_ = pa_context_rttime_new(context_, when, &PulseDevice::retryDue, this);
        } else {
            retryDelay_ = kRetryFirst;
        }
    }

    void release() {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        if (retry_) pa_threaded_mainloop_get_api(loop_)->time_free(retry_);
        retry_ = nullptr;
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    // --- the library's thread, its lock held ---
    // The server said something: it was alive and had played what its clock says now.
    void answered() {
        lastAnswer_ = steadyNs();
        playedAtAnswer_ = playedLocked();
    }
    static void contextState(pa_context *, void *self) { static_cast<PulseDevice *>(self)->waiter_.notify(); }
    static void streamState(pa_stream *, void *self) { static_cast<PulseDevice *>(self)->waiter_.notify(); }
    static void requested(pa_stream *, size_t, void *userdata) {
        auto *self = static_cast<PulseDevice *>(userdata);
        self->answered();
        self->write();
    }
    static void timingCame(pa_stream *, void *userdata) { static_cast<PulseDevice *>(userdata)->answered(); }
    // Only an underflow at the end of what was written: one that a flush caused can arrive after the
    // next sound was written, and would count that as heard.
    static void ranDry(pa_stream *stream, void *userdata) {
        auto *self = static_cast<PulseDevice *>(userdata);
        const pa_timing_info *timing = pa_stream_get_timing_info(stream);
        if (timing && !timing->write_index_corrupt && pa_stream_get_underflow_index(stream) >= timing->write_index)
            self->ranDry_ = true;
        self->answered();
    }
    static void retryDue(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
        static_cast<PulseDevice *>(userdata)->write();
    }

    std::shared_ptr<Feed> feed_;
    const size_t frameBytes_;
    std::vector<int16_t> buffer_;  // the library's thread, or under its lock
    Waiter waiter_;
    pa_threaded_mainloop *loop_ = nullptr;
    // Under the library's lock:
    pa_context *context_ = nullptr;
    pa_stream *stream_ = nullptr;
    pa_time_event *retry_ = nullptr;
    std::chrono::milliseconds retryDelay_ = kRetryFirst;
    bool corked_ = false;
    bool ranDry_ = false;     // the server played everything written
    bool hung_ = false;       // the server stopped answering: the device is about to be closed
    int64_t playedAtAnswer_ = 0;  // what the server's clock said at its latest word
    int64_t base_ = 0;        // the timeline frame this stream began at
    int64_t lastPlayed_ = 0;  // the latest the server's clock said
    std::atomic<int64_t> lastAnswer_{0};  // steady-clock nanoseconds of the server's latest word
    bool live_ = true;        // guarded by feed_->mix: false once the device is being closed
};

}  // namespace

std::unique_ptr<Device> openPulseDevice(const std::shared_ptr<Feed> &feed, const std::function<bool()> &cancelled,
                                        bool *noServer) {
    *noServer = false;
    auto device = std::make_unique<PulseDevice>(feed);
    if (!device->open(cancelled, noServer)) return nullptr;
    return device;
}

#endif

}  // namespace audio
