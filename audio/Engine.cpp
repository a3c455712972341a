#include "Engine.h"

#include "Decoder.h"
#include "DecoderChild.h"
#include "DecoderProcess.h"
#include "FileSystems.h"

#include <SDL.h>
#include <algorithm>
#include <condition_variable>
#include <thread>

#ifdef __linux__
#include <dlfcn.h>
#endif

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

std::atomic<bool> inProcess{false};

}  // namespace

void Engine::decodeInProcess(bool yes) { inProcess.store(yes, std::memory_order_relaxed); }

Engine &Engine::instance() {
    static Engine engine;
    return engine;
}

Engine::~Engine() { shutdown(); }

bool Engine::init(int device, DWORD freq) {
    std::lock_guard lock(mutex_);
    if (initialized_ || device != -1) return false;
    // Decoding in this process too (probes, in-process decoders): as a decoder process does.
    decoding::prepareToDecode();
    silenceAlsa();
    // The decoders' parent loads the program's libraries once, before the first song needs it.
    if (!inProcess.load(std::memory_order_relaxed)) startDecoders();
    // SDL's audio brings up its event queue, which by default takes SIGINT and SIGTERM for a quit event
    // that nobody here reads: the program could then no longer be ended by a signal.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_ResetHint(SDL_HINT_AUDIODRIVER);  // a backend an earlier output pinned is chosen afresh
    // SDL is started only where it is the output: its own sound-server backend would otherwise hold
    // a second connection to the server.
    if (!pulseWanted() && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    // The device's format is fixed, so streams can be made for it before it is open.
    format_ = DeviceFormat{freq ? int(freq) : 44100, 2};
    mixBuffer_.assign(size_t(Output::kDeviceFrames) * 2, 0);
    output_ = std::make_unique<Output>(format_, Output::Hooks{
        .mix = [this](int16_t *out, int frames, int64_t at) { return mix(out, frames, at); },
        .wantsSound = [this] { return wantsSound(); },
        .soundReady = [this] { return soundReady(); },
        .lost = [this](int64_t heard) { deviceLost(heard); },
    });
    initialized_ = true;
    return true;
}

void Engine::shutdown() {
    std::unique_ptr<Output> output;
    std::map<HSTREAM, std::unique_ptr<Stream>> streams;
    {
        std::lock_guard lock(mutex_);
        if (!initialized_) return;
        initialized_ = false;
        output = std::move(output_);
        streams = std::move(streams_);
    }
    // The output is closed before the streams go, so no callback mixes a stream being destroyed.
    output.reset();
    mixing_.clear();
    for (auto &[handle, stream] : streams) reaper_.add(std::move(stream));
    reaper_.drain(kShutdownPatience);
    // With a device that a stalled server still holds, SDL's shutdown would wait for it: the process
    // is better left to end with it.
    if (!Output::anyStuck() && SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

HSTREAM Engine::create(const std::string &path, std::string *why) {
    DeviceFormat format;
    {
        std::lock_guard lock(mutex_);
        if (!initialized_) return *why = "no output device", 0;
        format = format_;
    }
    auto decoder = openBounded(path, format, why);
    if (!decoder) return 0;
    auto stream = std::make_unique<Stream>(std::move(decoder), path, format);

    std::lock_guard lock(mutex_);
    if (!initialized_) return *why = "no output device", 0;
    HSTREAM handle = nextHandle_++;
    {
        std::lock_guard mixLock(output_->mixMutex());
        mixing_.push_back(stream.get());
    }
    streams_.emplace(handle, std::move(stream));
    return handle;
}

// Opening reads headers and decodes one frame, which a dead share can make last for ever: it runs on a
// thread of its own, outside the lock, and the caller waits for it a bounded time. A late answer is
// thrown away by that thread; the file stays marked stuck until its read comes back. An open that keeps
// the caller waiting makes it ask whether the rest of the file system answers, early enough for a dead
// share to be known as such when the wait ends, so that its next file costs no wait.
std::unique_ptr<PcmSource> Engine::openBounded(const std::string &path, const DeviceFormat &format,
                                             std::string *why) {
    struct Job {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::unique_ptr<PcmSource> decoder;
        std::string why;
    };
    auto job = std::make_shared<Job>();
    std::thread([job, path, format] {
        std::string reason;
        std::unique_ptr<PcmSource> decoder;
        if (inProcess.load(std::memory_order_relaxed)) decoder = Decoder::open(path, format, &reason);
        else decoder = openInChild(path, format, &reason, kCreatePatience);
        std::lock_guard lock(job->mutex);
        job->decoder = std::move(decoder);
        job->why = std::move(reason);
        job->finished = true;
        job->done.notify_all();
    }).detach();
    std::unique_lock lock(job->mutex);
    const auto finished = [&] { return job->finished; };
    const auto ask = kCreatePatience - FileSystem::kStuckAfter - std::chrono::milliseconds(250);
    if (!job->done.wait_for(lock, ask, finished)) {
        askFileSystem(path);
        if (!job->done.wait_for(lock, kCreatePatience - ask, finished))
            return *why = "the file does not answer", nullptr;
    }
    *why = job->why;
    return std::move(job->decoder);
}

bool Engine::free(HSTREAM handle) {
    std::unique_ptr<Stream> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(handle);
        if (it == streams_.end()) return false;
        gone = std::move(it->second);
        streams_.erase(it);
        {
            std::lock_guard mixLock(output_->mixMutex());
            mixing_.erase(std::find(mixing_.begin(), mixing_.end(), gone.get()));
        }
        // What the device still holds of it is not to be heard after it is gone.
        if (gone->activity() == Activity::Playing) cutAll();
    }
    reaper_.add(std::move(gone));
    return true;
}

bool Engine::play(HSTREAM handle, bool restart) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(handle);
    if (it == streams_.end()) return false;
    it->second->activityAt(output_->played());  // one that was heard to its end plays from the start
    it->second->play(restart);
    output_->request();
    output_->resume();
    return output_->state() != Output::State::Failed;
}

bool Engine::pause(HSTREAM handle) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(handle);
    if (it == streams_.end() || !it->second->pause()) return false;
    cutAll();
    return true;
}

bool Engine::stop(HSTREAM handle) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(handle);
    if (it == streams_.end()) return false;
    it->second->stop();
    cutAll();
    return true;
}

bool Engine::seek(HSTREAM handle, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(handle);
    if (it == streams_.end()) return false;
    Stream &stream = *it->second;
    const int64_t frame = int64_t(bytes / uint64_t(stream.frameBytes()));
    if (frame > stream.lengthFrames()) return false;
    const bool playing = stream.activity() == Activity::Playing;
    if (playing) cutAll();
    stream.seek(frame);
    if (playing) output_->resume();
    return true;
}

// Holds the device where nothing is meant to sound any more, else only drops what it holds.
void Engine::cutAll() {
    const bool hold = std::none_of(streams_.begin(), streams_.end(),
                                   [](const auto &s) { return s.second->activity() == Activity::Playing; });
    const int64_t heard = output_->cut(hold);
    for (auto &[handle, stream] : streams_) stream->cutAt(heard);
    if (!hold) output_->resume();
}

bool Engine::with(HSTREAM handle, const std::function<void(Stream &)> &fn) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(handle);
    if (it == streams_.end()) return false;
    fn(*it->second);
    return true;
}

bool Engine::heard(HSTREAM handle, const std::function<void(Stream &, int64_t)> &fn) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(handle);
    if (it == streams_.end()) return false;
    fn(*it->second, output_->played());
    return true;
}

bool Engine::deviceFailed() const {
    std::lock_guard lock(mutex_);
    return output_ && output_->state() == Output::State::Failed;
}

bool Engine::wantsSound() {
    std::lock_guard lock(mutex_);
    if (!output_) return false;
    const int64_t heard = output_->played();
    return std::any_of(streams_.begin(), streams_.end(),
                       [heard](const auto &s) { return s.second->activityAt(heard) == Activity::Playing; });
}

bool Engine::soundReady() {
    std::lock_guard lock(mutex_);
    return std::any_of(streams_.begin(), streams_.end(), [](const auto &s) {
        return s.second->activity() == Activity::Playing && s.second->hasSound();
    });
}

// What the lost device was sent and did not play is decoded again for the next one.
void Engine::deviceLost(int64_t heard) {
    std::lock_guard lock(mutex_);
    for (auto &[handle, stream] : streams_) stream->cutAt(heard);
}

// The device's thread. Sums every stream into a preallocated buffer and clips to 16 bits: no
// allocation, no decoding, no lock beyond the output's mix lock. Stops where no stream has more ready,
// so that a device that takes only sound is handed no silence in the middle.
MixResult Engine::mix(int16_t *out, int frames, int64_t at) {
    const int channels = 2;
    const int capacity = int(mixBuffer_.size()) / channels;
    MixResult result;
    while (result.frames < frames) {
        const int n = std::min(frames - result.frames, capacity);
        std::fill_n(mixBuffer_.begin(), size_t(n) * channels, 0);
        int produced = 0;
        bool more = false;
        for (Stream *stream : mixing_) {
            const MixResult got = stream->mixInto(mixBuffer_.data(), n, at + result.frames);
            produced = std::max(produced, got.frames);
            more |= got.more;
        }
        int16_t *to = out + size_t(result.frames) * channels;
        for (int i = 0; i < produced * channels; ++i) to[i] = int16_t(std::clamp(mixBuffer_[size_t(i)], -32768, 32767));
        result.frames += produced;
        result.more = more;
        if (produced < n) break;
    }
    return result;
}

}  // namespace audio
