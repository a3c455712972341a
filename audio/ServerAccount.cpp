#include "ServerAccount.h"

#include <algorithm>

namespace audio {

void ServerAccount::begin(int64_t at, int64_t ns) {
    written_ = begun_ = at;
    // What the server said before is no measure of what it says after: a flush moves its counts.
    last_ = anchor_ = Word{};
    anchor_.ns = ns;
    anchor_.clock = at;
    progressNs_ = answerNs_ = freshNs_ = ns;
    started_ = dry_ = stopped_ = endAnswered_ = stalled_ = false;
}

void ServerAccount::wrote(int64_t written) {
    if (written == written_) return;
    written_ = written;
    // More to play: whatever said the end had come said it of less.
    dry_ = stopped_ = endAnswered_ = false;
}

void ServerAccount::hold(bool held, int64_t ns) {
    if (held == held_) return;
    held_ = held;
    if (held) return;
    // Nothing played while held, and the server's quiet then said nothing.
    anchor_.ns = progressNs_ = answerNs_ = freshNs_ = ns;
}

void ServerAccount::word(const Word &w) {
    answerNs_ = w.ns;
    if (stalled_) return;
    if (w.asked) progressNs_ = w.ns;
    if (w.ranDry) dry_ = true;
    if (w.clock < 0 && w.taken < 0) return;  // no timing in it

    // How much more it took since its previous word (timing words carry the count and the clock together).
    const bool counted = last_.ns != 0 && last_.taken >= 0;
    const int64_t ran = counted ? w.taken - last_.taken : 0;
    // Its clock, or its count of what it took, ran on faster than it can play: the server threw that
    // much away (PipeWire does, as its graph runs again after a stall). The stream is to go on from
    // where it was. As a stream starts or is let go on, a sink takes its whole latency at once, which
    // only the count shows: the count is not read for a skip then.
    const int64_t slack = framesIn(w.ns - last_.ns) + frames(kSkipSlackMs);
    const bool clocked = counted && last_.clock >= 0 && w.clock >= 0;
    const bool filling = w.ns - freshNs_ < nsOf(kFillMs);
    if (!held_ && ((clocked && w.clock - last_.clock > slack) || (counted && !filling && ran > slack)))
        return stall(last_.clock);
    // Its count of what it took moves only while it plays (its clock may be reckoned afresh each time).
    const bool moved = last_.ns == 0 || w.taken != last_.taken;
    if (w.playing) started_ = true;
    if (moved && w.playing) {
        // It played on until it had taken that much more, which may have been well before this word:
        // a server that stalled answers on, with the count it stopped at.
        const int64_t until = counted ? last_.ns + std::max<int64_t>(ran, 0) * 1000000000 / rate_ : w.ns;
        progressNs_ = std::max(progressNs_, std::min(w.ns, until));
        if (w.clock >= 0) anchor_ = w;
    }
    const bool littleLeft = w.queued >= 0 && w.queued <= frames(kShortfallMs);
    // It stopped with next to nothing of ours left: it played it all, whatever its count says.
    if (!w.playing && started_ && littleLeft && written_ > begun_) stopped_ = true;
    // Its clock has passed the last frame, and it still answers: the end has been heard.
    if (!held_ && (littleLeft || w.queued < 0) && w.ns >= endDue() + nsOf(kEndMarginMs)) endAnswered_ = true;
    last_ = w;
}

int64_t ServerAccount::endDue() const {
    // What is left is seconds at most: bounded, so that no timeline, however long, overflows here.
    const int64_t left = std::clamp<int64_t>(written_ - anchor_.clock, 0, rate_ * 3600);
    return anchor_.ns + left * 1000000000 / rate_;
}

bool ServerAccount::allHeard() const { return written_ == begun_ || dry_ || stopped_ || endAnswered_; }

bool ServerAccount::holding() const {
    if (allHeard()) return false;
    return last_.queued < 0 || last_.queued > frames(kShortfallMs);
}

void ServerAccount::stall(int64_t at) {
    stalled_ = true;
    stallHeard_ = std::clamp(at, begun_, written_);
}

bool ServerAccount::stalled(int64_t ns) {
    if (stalled_ || held_) return stalled_;
    // Until it first plays the stream, a server may take its time (a sink waking up): only its silence
    // tells then.
    const bool still = started_ && holding() && ns - progressNs_ > nsOf(kStalledMs);
    const bool silent = !allHeard() && ns - answerNs_ > nsOf(kSilentMs);
    // Where it was last known to be heard: what the server said with its latest word, and not more.
    if (still || silent) stall(last_.ns != 0 ? last_.clock : begun_);
    return stalled_;
}

int64_t ServerAccount::heard(int64_t ns, int64_t library) const {
    if (stalled_) return stallHeard_;
    if (allHeard()) return written_;
    int64_t h = library >= 0 ? library : anchor_.clock;
    // No further than the server's latest word, carried on at its pace for a while: a server that has
    // stopped does not move the position on, however the library's clock runs.
    const Word &said = last_.ns != 0 && last_.clock >= 0 ? last_ : anchor_;
    if (!held_) h = std::min(h, said.clock + framesIn(std::min(ns - said.ns, nsOf(kFollowMs))));
    // The last frame counts as heard only on the end rules.
    return std::clamp(h, begun_, std::max(written_ - 1, begun_));
}

int64_t ServerAccount::askAt() const {
    if (stalled_ || held_ || allHeard()) return kNever;
    int64_t at = progressNs_ + nsOf(kStalledMs);
    // Its progress is overdue: how it stands is asked, and asked again while it stands still, so that
    // a skip as it runs again is seen against the moment it was last seen standing.
    if (started_ && holding()) at = std::min(at, std::max(progressNs_ + nsOf(kOverdueMs), last_.ns + nsOf(kAgainMs)));
    // The end is due: a word then tells whether it came, rather than the library's next, up to 1.5 s later.
    return std::min(at, endDue() + nsOf(kEndMarginMs));
}

}  // namespace audio
