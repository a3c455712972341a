// What the sound server has played of the sound handed to it, told from the server's own words: its
// clock, how far it has taken the queue, whether it still plays, whether it ran dry. Servers differ in
// how they keep that account (PipeWire's PulseAudio service stops its count a few hundred frames short
// of the end, and when its graph stalls it goes on answering with a count that does not move, then may
// skip ahead when it runs again), so the rules that read it live here, apart from the client library,
// where a test can put them to a server of its own.
//
// Frames are timeline frames (Device.h); times are steady-clock nanoseconds. Not thread-safe: the
// device keeps it under the client library's lock.
#pragma once

#include <cstdint>
#include <limits>

namespace audio {

class ServerAccount {
public:
    // One word of the server's. A field it did not say is -1.
    struct Word {
        int64_t ns = 0;        // when it came
        int64_t clock = -1;    // the frame its own account says is heard at that moment, as it said it
                               // (not carried on by the client library since)
        int64_t taken = -1;    // the frame up to which it has taken the queue
        int64_t queued = -1;   // frames written that it has not taken yet
        bool playing = false;  // it says the stream plays
        bool ranDry = false;   // it ran out of sound at the end of what was written
        bool asked = false;    // it asked for more, which it does only once it has played some
    };

    // A server's account may stop this short of the last frame and still have played it all (PipeWire's
    // stops a quantum or so short).
    static constexpr int64_t kShortfallMs = 250;
    // The last frame counts as heard once the server's clock has passed it by this much, and the
    // server has answered since: enough for a server's clock to be a little slow, short against the
    // second between two entries.
    static constexpr int64_t kEndMarginMs = 100;
    // A server holding sound of ours that shows no progress for this long has stalled. Above the
    // longest quiet between its words while it plays: it asks for sound every second.
    static constexpr int64_t kStalledMs = 1500;
    // Past this without progress, the server is asked how it stands, and again this often while it stands
    // still: it asks for sound about every second while it plays.
    static constexpr int64_t kOverdueMs = 1100;
    static constexpr int64_t kAgainMs = 100;
    // A server that says nothing at all for this long, while something is meant to sound, has stopped
    // answering: the client library asks for its timing at least every 1.5 s.
    static constexpr int64_t kSilentMs = 3000;
    // The server's clock, or its count, may run ahead of time by a moment; past this it skipped.
    static constexpr int64_t kSkipSlackMs = 300;
    // For this long after a stream starts or is let go on, the server's count may run ahead by its
    // sink's whole latency, taken at once.
    static constexpr int64_t kFillMs = 1000;
    // Between the server's words the client library's clock is followed at most this far: a server
    // that has stopped answering does not move the position on.
    static constexpr int64_t kFollowMs = 1200;

    explicit ServerAccount(int rate) : rate_(rate) {}

    // A stream begins, or was emptied, at timeline frame `at`: the server holds nothing of ours.
    void begin(int64_t at, int64_t ns);
    // The server has been handed everything up to `written`.
    void wrote(int64_t written);
    // Held (corked) or let go on: while held nothing is expected of the server.
    void hold(bool held, int64_t ns);
    void word(const Word &word);

    // The frame heard now. `library`: the client library's clock, carried on between words (-1 for
    // none). Never more than was written; the last frame only once the end rules say so.
    int64_t heard(int64_t ns, int64_t library) const;
    // Everything written has been played.
    bool allHeard() const;
    // The server holds sound of ours and has stopped playing it, or skipped some: from now on heard()
    // stays where the sound was known to be heard, for the stream to go on from there elsewhere.
    bool stalled(int64_t ns);
    // When a word of the server's would settle something (the end, a stall): the device asks for one
    // then. kNever when nothing waits on one.
    int64_t askAt() const;
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

private:
    int64_t frames(int64_t ms) const { return rate_ * ms / 1000; }
    int64_t framesIn(int64_t ns) const { return ns / 1000 * rate_ / 1000000; }
    static int64_t nsOf(int64_t ms) { return ms * 1000000; }
    void stall(int64_t at);
    int64_t endDue() const;  // when the server's clock reaches the last frame written, at its pace
    bool holding() const;    // the server has sound of ours to play

    const int64_t rate_;
    int64_t written_ = 0;
    int64_t begun_ = 0;      // the frame the stream began at, or was emptied at
    bool held_ = false;
    Word last_;              // the latest word with the server's timing; ns 0 before the first
    Word anchor_;            // the latest one whose clock had moved on while it played
    int64_t progressNs_ = 0; // when the server last showed it played on, or the begin, or the let-go
    int64_t answerNs_ = 0;   // when it last said anything, or the begin, or the let-go
    int64_t freshNs_ = 0;    // the begin, or the let-go
    bool started_ = false;   // it has said the stream plays since the begin
    bool dry_ = false;       // the server ran dry at the end of what was written
    bool stopped_ = false;   // it said it stopped playing with next to nothing left of ours
    bool endAnswered_ = false;  // it answered after the end was due
    bool stalled_ = false;
    int64_t stallHeard_ = 0;    // where the sound was known to be heard when it stalled
};

}  // namespace audio
