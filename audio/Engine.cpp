#include "Engine.h"

#include <SDL.h>
#include <algorithm>

#ifdef __linux__
#include <dlfcn.h>
#endif

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace audio {

namespace {

#ifdef __linux__
void ignoreAlsaError(const char *, int, const char *, int, const char *, ...) {}

// Without a sound card ALSA prints a screenful of errors while SDL probes it. SDL loads the same
// library, so a handler installed here stays in force; the handle is kept open on purpose.
void silenceAlsa() {
    void *alsa = dlopen("libasound.so.2", RTLD_LAZY);
    if (!alsa) return;
    using Handler = void (*)(const char *, int, const char *, int, const char *, ...);
    auto set = reinterpret_cast<int (*)(Handler)>(dlsym(alsa, "snd_lib_error_set_handler"));
    if (set) set(ignoreAlsaError);
}
#else
void silenceAlsa() {}
#endif

// SDL's lock around the callback, while the device is open; with no device there is no callback.
class DeviceLock {
public:
    explicit DeviceLock(SDL_AudioDeviceID device) : device_(device) {
        if (device_) SDL_LockAudioDevice(device_);
    }
    ~DeviceLock() {
        if (device_) SDL_UnlockAudioDevice(device_);
    }
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

private:
    SDL_AudioDeviceID device_;
};

}  // namespace

Engine &Engine::instance() {
    static Engine engine;
    return engine;
}

Engine::~Engine() { shutdown(); }

bool Engine::init(int device, DWORD freq) {
    std::lock_guard lock(mutex_);
    if (initialized_ || device != -1) return false;
    av_log_set_level(AV_LOG_QUIET);  // a bad file is a failed open, not console noise
    // No single allocation of FFmpeg's may exceed this, whatever size a file's header claims for a
    // table or a tag. Cover pictures and seek tables of real files stay far below it.
    av_max_alloc(64 << 20);
    silenceAlsa();
    // SDL's audio brings up its event queue, which by default takes SIGINT and SIGTERM for a quit event
    // that nobody here reads: the program could then no longer be ended by a signal.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    // The device's format is fixed: SDL converts when the hardware differs (no changes are allowed
    // when opening), so streams can be made for it before it is open.
    format_ = DeviceFormat{freq ? int(freq) : 44100, 2};
    mixBuffer_.assign(size_t(kDeviceFrames) * 2, 0);
    initialized_ = true;
    return true;
}

// The device opens when something first plays. Opened earlier, it would feed the sound server silence
// from start-up on, and the first sound would queue behind a buffer of it. For the same reason its first
// buffer should hold sound: the stream that starts it gets a moment to decode.
bool Engine::openDevice(const Stream &first) {
    if (device_ != 0) return true;
    first.waitForSound(std::chrono::milliseconds(200));
    SDL_AudioSpec want{}, have{};
    want.freq = format_.rate;
    want.format = AUDIO_S16SYS;
    want.channels = Uint8(format_.channels);
    want.samples = kDeviceFrames;
    want.callback = &Engine::callback;
    want.userdata = this;
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) return false;
    SDL_PauseAudioDevice(device_, 0);
    return true;
}

void Engine::shutdown() {
    std::lock_guard lock(mutex_);
    if (!initialized_) return;
    if (device_ != 0) SDL_CloseAudioDevice(device_);  // returns once the callback has run for the last time
    device_ = 0;
    mixing_.clear();
    for (auto &[handle, stream] : streams_) reaper_.add(std::move(stream));
    streams_.clear();
    reaper_.drain();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    initialized_ = false;
}

HSTREAM Engine::create(const std::string &path, std::string *why) {
    DeviceFormat format;
    {
        std::lock_guard lock(mutex_);
        if (!initialized_) return *why = "no output device", 0;
        format = format_;
    }
    // Opening reads headers and decodes one frame: done outside the lock.
    auto decoder = Decoder::open(path, format, why);
    if (!decoder) return 0;
    auto stream = std::make_unique<Stream>(std::move(decoder), path, format);

    std::lock_guard lock(mutex_);
    if (!initialized_) return *why = "no output device", 0;
    HSTREAM handle = nextHandle_++;
    DeviceLock device(device_);
    mixing_.push_back(stream.get());
    streams_.emplace(handle, std::move(stream));
    return handle;
}

bool Engine::free(HSTREAM handle) {
    std::unique_ptr<Stream> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(handle);
        if (it == streams_.end()) return false;
        gone = std::move(it->second);
        streams_.erase(it);
        DeviceLock device(device_);
        mixing_.erase(std::find(mixing_.begin(), mixing_.end(), gone.get()));
    }
    reaper_.add(std::move(gone));
    return true;
}

bool Engine::play(HSTREAM handle, bool restart) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(handle);
    if (it == streams_.end() || !openDevice(*it->second)) return false;
    it->second->play(restart);
    return true;
}

bool Engine::with(HSTREAM handle, const std::function<void(Stream &)> &fn) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(handle);
    if (it == streams_.end()) return false;
    fn(*it->second);
    return true;
}

void Engine::callback(void *self, unsigned char *out, int bytes) {
    static_cast<Engine *>(self)->mix(reinterpret_cast<int16_t *>(out), bytes / int(2 * sizeof(int16_t)));
}

// Audio thread. Sums every stream into a preallocated buffer and clips to 16 bits: no allocation,
// no decoding, no lock beyond the one SDL already holds.
void Engine::mix(int16_t *out, int frames) {
    const int channels = 2;
    const int capacity = int(mixBuffer_.size()) / channels;
    while (frames > 0) {
        int n = std::min(frames, capacity);
        std::fill_n(mixBuffer_.begin(), size_t(n) * channels, 0);
        bool sounding = false;
        for (Stream *stream : mixing_) sounding |= stream->mixInto(mixBuffer_.data(), n);
        if (sounding)
            for (int i = 0; i < n * channels; ++i)
                out[i] = int16_t(std::clamp(mixBuffer_[size_t(i)], -32768, 32767));
        else
            std::fill_n(out, size_t(n) * channels, int16_t(0));
        out += size_t(n) * channels;
        frames -= n;
    }
}

}  // namespace audio
