// The sound server through its own client library, handed a couple of seconds at a time.
//
// The server keeps up to kTarget of our sound and asks for more only once kRequest of it has played,
// so this process wakes about once a second to mix, and the decoder fills its ring in bursts to match.
// What that costs in responsiveness is won back by cutting: a pause, a stop or a seek drops what the
// server holds (cork and flush) and the streams decode again from what was heard.
//
// What has been heard is the server's account, read by ServerAccount: the end of a stream, a server
// whose count stops short of it, a stall, a skip. A stall or a skip makes the device lost (the output
// thread is woken at once), and the streams go on from what was heard on the next device.
//
// Threads: the client library's own thread runs every callback, with the library's lock held. Any
// other thread takes that lock around each call into the library; the library never blocks on the
// server, so neither does anything here. Lock order: the library's lock, then the feed's mix lock.
#include "Device.h"
#include "FileSystems.h"
#include "ServerAccount.h"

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
// The watch over the server's account asks for its timing at most this often, when a word is due and
// none has come.
constexpr auto kAskEvery = 100ms;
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
          buffer_(bytesOf(kTarget, feed_->format) / sizeof(int16_t)),
          account_(feed_->format.rate) {}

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
        // A server that stalled or skipped: the streams go on, on a new stream, from what it had played.
        const bool stalled = account_.stalled(steadyNs());
        pa_threaded_mainloop_unlock(loop_);
        return gone || stalled;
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
            account_.hold(true, steadyNs());
            done(pa_stream_cork(stream_, 1, nullptr, nullptr));
        }
        done(pa_stream_flush(stream_, nullptr, nullptr));
        {
            // What comes next goes where the server's queue now ends: at what was being heard.
            std::lock_guard lock(feed_->mix);
            feed_->written = heard;
        }
        if (!account_.stalled(steadyNs())) account_.begin(heard, steadyNs());
        lastPlayed_ = heard;
        watch();
        retryDelay_ = kRetryFirst;
        pa_threaded_mainloop_unlock(loop_);
        return heard;
    }

    void resume() override {
        pa_threaded_mainloop_lock(loop_);
        if (corked_) {
            corked_ = false;
            account_.hold(false, steadyNs());  // the server's silence while held says nothing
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
    // At once: opening waits for the server, and one that stalled answers the moment it runs again.
    std::chrono::milliseconds reopenAfter() const override { return 0ms; }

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
                base_ = lastPlayed_ = feed_->written;
            }
            account_.begin(base_, steadyNs());
            watch();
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

    // Under the library's lock. The timeline frame heard now: the library's clock of this stream (the
    // server's, carried on between its words), as far as the server's account bears it out.
    int64_t playedLocked() {
        const int64_t now = steadyNs();
        int64_t library = -1;
        pa_usec_t usec = 0;
        // Only while the server says the stream plays: before its first sound the library's clock runs
        // on through the sink's latency as if it played.
        const pa_timing_info *timing = stream_ ? pa_stream_get_timing_info(stream_) : nullptr;
        if (timing && timing->playing && pa_stream_get_time(stream_, &usec) == 0)
            library = base_ + int64_t(usec * uint64_t(feed_->format.rate) / 1000000);
        const int64_t heard = account_.heard(now, library);
        // Where a stalled server was last known to be: the next device goes on from there.
        if (account_.stalled(now)) return heard;
        return lastPlayed_ = std::max(lastPlayed_, heard);
    }

    // Under the library's lock: the server's word in its timing, as it said it.
    ServerAccount::Word timingWord() const {
        ServerAccount::Word word;
        word.ns = steadyNs();
        const pa_timing_info *timing = stream_ ? pa_stream_get_timing_info(stream_) : nullptr;
        if (!timing) return word;
        const int64_t rate = feed_->format.rate, frameBytes = int64_t(frameBytes_);
        word.playing = timing->playing;
        if (!timing->read_index_corrupt) {
            word.taken = base_ + timing->read_index / frameBytes;
            word.clock = std::max(base_, word.taken - int64_t(timing->sink_usec) * rate / 1000000);
            if (!timing->write_index_corrupt)
                word.queued = std::max<int64_t>(0, (timing->write_index - timing->read_index) / frameBytes);
        }
        return word;
    }

    // Under the library's lock: the server said something. The watch looks again when the account
    // next needs a word.
    void heardFrom(const ServerAccount::Word &word) {
        account_.word(word);
        watch();
    }

    // Under the library's lock: arms the watch over the account for when it needs the server's word.
    void watch() {
        const int64_t due = account_.askAt();
        if (due == ServerAccount::kNever) return;
        const int64_t now = steadyNs();
        const int64_t wait = std::max<int64_t>(due - now, std::chrono::nanoseconds(kAskEvery).count());
        const pa_usec_t when = pa_rtclock_now() + pa_usec_t(wait / 1000);
        if (watch_) pa_context_rttime_restart(context_, watch_, when);
        else watch_ = pa_context_rttime_new(context_, when, &PulseDevice::watchDue, this);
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
            {
                std::lock_guard lock(feed_->mix);
                account_.wrote(feed_->written);
            }
            watch();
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
        if (watch_) pa_threaded_mainloop_get_api(loop_)->time_free(watch_);
        retry_ = watch_ = nullptr;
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
    static void contextState(pa_context *, void *self) { static_cast<PulseDevice *>(self)->waiter_.notify(); }
    static void streamState(pa_stream *, void *self) { static_cast<PulseDevice *>(self)->waiter_.notify(); }
    // The server asks for more only once it has played some, about every second: its timing is asked
    // with it, so the position follows the server's own word, which the library sends only every 1.5 s,
    // and a request for far more than it asks each time (it threw away what it held) is seen at once.
    static void requested(pa_stream *stream, size_t, void *userdata) {
        auto *self = static_cast<PulseDevice *>(userdata);
        ServerAccount::Word word;
        word.ns = steadyNs();
        word.asked = true;
        self->heardFrom(word);
        done(pa_stream_update_timing_info(stream, nullptr, nullptr));
        self->write();
    }
    static void timingCame(pa_stream *, void *userdata) {
        auto *self = static_cast<PulseDevice *>(userdata);
        self->heardFrom(self->timingWord());
    }
    // Only an underflow at the end of what was written: one that a flush caused can arrive after the
    // next sound was written, and would count that as heard.
    static void ranDry(pa_stream *stream, void *userdata) {
        auto *self = static_cast<PulseDevice *>(userdata);
        ServerAccount::Word word;
        word.ns = steadyNs();
        const pa_timing_info *timing = pa_stream_get_timing_info(stream);
        word.ranDry = timing && !timing->write_index_corrupt &&
                      pa_stream_get_underflow_index(stream) >= timing->write_index;
        self->heardFrom(word);
    }
    static void retryDue(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
        static_cast<PulseDevice *>(userdata)->write();
    }
    // The account needs the server's word: a stall is reported at once; otherwise the server is asked
    // for its timing, whose answer settles the end.
    static void watchDue(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
        auto *self = static_cast<PulseDevice *>(userdata);
        if (self->account_.stalled(steadyNs())) {
            if (self->feed_->alarm) self->feed_->alarm();
            return;
        }
        done(pa_stream_update_timing_info(self->stream_, nullptr, nullptr));
        self->watch();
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
    pa_time_event *watch_ = nullptr;  // when the account next needs the server's word
    std::chrono::milliseconds retryDelay_ = kRetryFirst;
    bool corked_ = false;
    ServerAccount account_;
    int64_t base_ = 0;        // the timeline frame this stream began at
    int64_t lastPlayed_ = 0;  // the latest heard, so that the position never goes back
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
