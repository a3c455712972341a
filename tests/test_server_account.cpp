// The rules that read a sound server's account of what it played, against a server of the test's own:
// one whose count stops short of the end (as PipeWire's PulseAudio service does), one that never says
// it ran dry, one that stalls and answers on with a count that does not move, one that stops answering,
// one that skips ahead. Time is simulated, so every row is exact and quick.
#include "ServerAccount.h"

#include <QTest>
#include <algorithm>

using audio::ServerAccount;

namespace {

constexpr int64_t kRate = 44100;
constexpr int64_t kMs = 1000000;  // nanoseconds

int64_t framesAt(int64_t ns) { return ns / 1000 * kRate / 1000000; }

// A server that plays at real pace what was written at time 0, as the device meets it: it asks for
// more every second, sends its timing every `timingEvery`, and answers the device's questions at once.
struct FakeServer {
    int64_t written = 10 * kRate;     // frames written at the start
    int64_t short_ = 0;               // its count of what it took stops this short of the end
    bool saysDry = true;              // it says it ran dry at the end
    bool saysStopped = true;          // its timing says it stopped playing at the end
    int64_t readAhead = 2048;         // frames it takes before they are heard
    int64_t fillsAt = -1;             // from then on it takes `sinkFill` more at once, held in its sink
    int64_t sinkFill = 0;             // (PulseAudio's sink takes its whole latency as a stream starts)
    int64_t timingEvery = 1500 * kMs;
    int64_t stallFrom = -1, stallFor = 0;  // it stops playing for a while
    bool answersInStall = true;       // ... answering on with a count that does not move
    int64_t skipOnResume = 0;         // frames it throws away as it runs again

    // Frames heard by `ns`.
    int64_t played(int64_t ns) const {
        int64_t running = ns;
        if (stallFrom >= 0 && ns > stallFrom) running = ns - std::min(ns - stallFrom, stallFor);
        int64_t frames = framesAt(running);
        if (stallFrom >= 0 && ns >= stallFrom + stallFor) frames += skipOnResume;
        return std::min(frames, written);
    }
    bool stalled(int64_t ns) const { return stallFrom >= 0 && ns >= stallFrom && ns < stallFrom + stallFor; }
    bool answers(int64_t ns) const { return !stalled(ns) || answersInStall; }

    ServerAccount::Word timing(int64_t ns) const {
        ServerAccount::Word w;
        w.ns = ns;
        const int64_t end = written - short_;
        const int64_t filled = fillsAt >= 0 && ns >= fillsAt ? sinkFill : 0;
        w.taken = std::min(played(ns) + readAhead + filled, end);
        w.clock = std::min(played(ns), w.taken - readAhead / 2);
        w.queued = written - w.taken;
        w.playing = played(ns) < written || !saysStopped;
        return w;
    }
};

struct Run {
    int64_t endNs = -1;      // when the account first said everything had been heard
    int64_t stallNs = -1;    // when it first said the server stalled
    int64_t stallHeard = -1; // ... and where it said the sound was heard then
    int64_t mostAhead = 0;   // the furthest heard() ran ahead of what was played, in frames
    int64_t mostBehind = 0;  // ... and behind it
};

// Steps through `seconds` of the server's life, 10 ms at a time, as the device and the player do.
Run simulate(const FakeServer &server, double seconds) {
    ServerAccount account{int(kRate)};
    account.begin(0, 1);
    account.wrote(server.written);
    Run run;
    int64_t askedAt = 0, nextTiming = 10 * kMs;
    bool dryToldOf = false;
    for (int64_t ns = 10 * kMs; ns <= int64_t(seconds * 1000) * kMs; ns += 10 * kMs) {
        if (server.answers(ns)) {
            // It asks for more once a second of it has played; the device asks for its timing at once
            // when it asks for far more.
            bool askTiming = false;
            const int64_t taken = server.played(ns) - askedAt;
            if (taken >= kRate && server.played(ns) < server.written) {
                ServerAccount::Word asked;
                asked.ns = ns;
                asked.asked = true;
                account.word(asked);
                askedAt = server.played(ns);
                askTiming = true;
            }
            const bool filling = server.fillsAt >= 0 && ns >= server.fillsAt && ns - 10 * kMs < server.fillsAt;
            if (askTiming || filling || ns >= nextTiming || ns >= account.askAt()) {
                account.word(server.timing(ns));
                nextTiming = ns + server.timingEvery;
            }
            if (server.saysDry && !dryToldOf && server.played(ns) >= server.written) {
                ServerAccount::Word dry;
                dry.ns = ns;
                dry.ranDry = true;
                account.word(dry);
                dryToldOf = true;
            }
        }
        // The client library's clock runs on by itself, whatever the server does.
        const int64_t library = std::min(framesAt(ns), server.written);
        const int64_t heard = account.heard(ns, library);
        run.mostAhead = std::max(run.mostAhead, heard - server.played(ns));
        if (!server.stalled(ns)) run.mostBehind = std::max(run.mostBehind, server.played(ns) - heard);
        if (run.stallNs < 0 && account.stalled(ns)) {
            run.stallNs = ns;
            run.stallHeard = account.heard(ns, library);
        }
        if (run.endNs < 0 && account.allHeard()) run.endNs = ns;
        if (run.stallNs >= 0 && run.endNs >= 0) break;
    }
    return run;
}

}  // namespace

class TestServerAccount : public QObject {
    Q_OBJECT

private slots:
    // However the server accounts for its last frames, the end comes once they have played, and soon
    // enough that the second between two entries stays a second.
    void endOfTheSound_data() {
        QTest::addColumn<int64_t>("shortBy");
        QTest::addColumn<bool>("saysDry");
        QTest::addColumn<bool>("saysStopped");
        QTest::addColumn<int64_t>("timingEvery");
        QTest::newRow("exact, runs dry") << int64_t(0) << true << true << 1500 * kMs;
        QTest::newRow("100 frames short, runs dry at its count") << int64_t(100) << false << true << 1500 * kMs;
        QTest::newRow("1000 frames short, stops at its count") << int64_t(1000) << false << true << 1500 * kMs;
        QTest::newRow("exact, never says it ran dry") << int64_t(0) << false << true << 1500 * kMs;
        QTest::newRow("100 short, never drains, says it plays") << int64_t(100) << false << false << 1500 * kMs;
        QTest::newRow("1000 short, never drains, says it plays") << int64_t(1000) << false << false << 1500 * kMs;
        QTest::newRow("1000 short, says it plays, timing often") << int64_t(1000) << false << false << 100 * kMs;
        QTest::newRow("200 ms short, never drains, says it plays") << kRate / 5 << false << false << 1500 * kMs;
    }
    void endOfTheSound() {
        QFETCH(int64_t, shortBy);
        QFETCH(bool, saysDry);
        QFETCH(bool, saysStopped);
        QFETCH(int64_t, timingEvery);
        FakeServer server;
        server.written = 3 * kRate;  // a whole-second length, which the player's own check never ends
        server.short_ = shortBy;
        server.saysDry = saysDry;
        server.saysStopped = saysStopped;
        server.timingEvery = timingEvery;
        const Run run = simulate(server, 6);
        QVERIFY2(run.endNs >= 0, "the end never came");
        const double late = double(run.endNs - 3000 * kMs) / 1e9;
        QVERIFY2(late >= 0, qPrintable(QString("ended %1 s before the last frame was heard").arg(-late)));
        // A server whose count stops short says so late by as much: its clock stops short as well.
        const double allowed = 0.25 + double(shortBy) / kRate;
        QVERIFY2(late <= allowed, qPrintable(QString("ended %1 s after the last frame was heard").arg(late)));
        QCOMPARE(run.stallNs, int64_t(-1));  // an end is not a stall
    }

    // A server that stops playing for a while: seen as stalled while it is, wherever it stopped and
    // whether it answers on or falls silent, with the sound heard where it stopped: no more (that would
    // be lost) and not far less. Nor does heard() run on while it stands still.
    void stallSeenWhileItLasts_data() {
        QTest::addColumn<bool>("answers");
        QTest::addColumn<int64_t>("stallFor");
        QTest::addColumn<int64_t>("skip");
        QTest::newRow("answers on, 2 s") << true << 2000 * kMs << int64_t(0);
        QTest::newRow("answers on, 5 s") << true << 5000 * kMs << int64_t(0);
        QTest::newRow("silent, 2 s") << false << 2000 * kMs << int64_t(0);
        QTest::newRow("silent, 5 s") << false << 5000 * kMs << int64_t(0);
        QTest::newRow("answers on, 1 s, then skips 1.5 s") << true << 1000 * kMs << kRate * 3 / 2;
    }
    void stallSeenWhileItLasts() {
        QFETCH(bool, answers);
        QFETCH(int64_t, stallFor);
        QFETCH(int64_t, skip);
        for (int64_t from : {2300 * kMs, 2900 * kMs, 3550 * kMs}) {  // against its rhythm of words
            FakeServer server;
            server.stallFrom = from;
            server.stallFor = stallFor;
            server.answersInStall = answers;
            server.skipOnResume = skip;
            server.timingEvery = 1500 * kMs;  // as the client library asks, unless the account wants more
            const Run run = simulate(server, 9);
            const QString at = QString(" (stalled at %1 ms)").arg(from / kMs);
            QVERIFY2(run.stallNs >= 0, qPrintable("the stall was never seen" + at));
            QVERIFY2(run.stallNs >= from, qPrintable("a stall seen before it began" + at));
            // A stall longer than the watch's patience is seen before the server runs again; a
            // shorter one by the skip it makes then.
            const int64_t by = stallFor > ServerAccount::kStalledMs * kMs ? from + stallFor : from + stallFor + 200 * kMs;
            QVERIFY2(run.stallNs <= by, qPrintable(QString("seen %1 ms after it began").arg((run.stallNs - from) / kMs) + at));
            const int64_t stoppedAt = server.played(from);
            QVERIFY2(run.stallHeard <= stoppedAt + 2048, qPrintable(QString("%1 frames beyond where it stopped would be lost")
                                                              .arg(run.stallHeard - stoppedAt) + at));
            QVERIFY2(run.stallHeard >= stoppedAt - 2 * kRate, qPrintable(QString("%1 frames before it stopped")
                                                                   .arg(stoppedAt - run.stallHeard) + at));
            // Until its next word, a server might only be slow to answer: it is followed for a while.
            const int64_t ahead = kRate * ServerAccount::kFollowMs / 1000;
            QVERIFY2(run.mostAhead <= ahead, qPrintable(QString("heard ran %1 frames ahead of the sound")
                                                            .arg(run.mostAhead) + at));
        }
    }

    // A cut (a pause, a seek) flushes the server's queue, which moves its count of what it took at once:
    // the counts on either side of it are not compared, so a seek is never taken for a skip and undone.
    void flushIsNoSkip() {
        ServerAccount account{int(kRate)};
        account.begin(0, kMs);
        account.wrote(3 * kRate);
        ServerAccount::Word before;
        before.ns = 500 * kMs;
        before.taken = kRate / 2;
        before.clock = kRate / 2 - 1024;
        before.queued = 3 * kRate - before.taken;
        before.playing = true;
        account.word(before);
        account.begin(kRate / 2, 510 * kMs);  // cut where it was heard, and written again from there
        account.wrote(kRate / 2 + 3 * kRate);
        ServerAccount::Word after = before;
        after.ns = 520 * kMs;
        after.taken = 3 * kRate;  // the flushed queue counted as taken
        after.clock = after.taken - 1024;
        after.queued = kRate / 2;
        account.word(after);
        QVERIFY(!account.stalled(530 * kMs));
    }

    // A server that plays on steadily, answering only as often as the client library asks it, is
    // never taken for stalled, and heard() keeps with what it plays: never ahead of it, and never more
    // than a moment behind.
    void steadyServerNeverStalls_data() {
        QTest::addColumn<int64_t>("timingEvery");
        QTest::addColumn<int64_t>("readAhead");
        QTest::addColumn<int64_t>("sinkFill");
        QTest::newRow("timing every 1.5 s") << 1500 * kMs << int64_t(2048) << int64_t(0);
        QTest::newRow("timing every 1.5 s, half a second read ahead") << 1500 * kMs << kRate / 2 << int64_t(0);
        QTest::newRow("timing every 100 ms") << 100 * kMs << int64_t(2048) << int64_t(0);
        QTest::newRow("its sink takes half a second at once") << 1500 * kMs << int64_t(2048) << kRate / 2;
        QTest::newRow("its sink takes two seconds at once") << 1500 * kMs << int64_t(2048) << 2 * kRate;
    }
    void steadyServerNeverStalls() {
        QFETCH(int64_t, timingEvery);
        QFETCH(int64_t, readAhead);
        QFETCH(int64_t, sinkFill);
        FakeServer server;
        server.timingEvery = timingEvery;
        server.readAhead = readAhead;
        server.fillsAt = sinkFill ? 15 * kMs : -1;
        server.sinkFill = sinkFill;
        const Run run = simulate(server, 9.5);  // before its end
        QCOMPARE(run.stallNs, int64_t(-1));
        QCOMPARE(run.endNs, int64_t(-1));
        QVERIFY(run.mostAhead <= 0);
        QVERIFY2(run.mostBehind <= kRate / 20, qPrintable(QString("heard fell %1 frames behind").arg(run.mostBehind)));
    }
};

QTEST_GUILESS_MAIN(TestServerAccount)
#include "test_server_account.moc"
