/*
 * Drives two transports against each other through simulated lossy links, on a clock the tests
 * move by hand, so seconds of traffic need no real waiting. A packet taken from one side with
 * nextPacket goes into a link, which may drop, copy or delay it; once the clock reaches its
 * arrival time it is handed to the other side's receive, and finished messages are logged with the
 * time. After each step the clock jumps to the next time something is due. Some tests instead
 * discard packets themselves or build them with the wire encoder.
 */
#include "client/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>

#include "client/frame.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using timePoint = transport::timePoint;
using micros = std::chrono::microseconds;
namespace wire = transportWire;

// One direction of a path: a delay, random loss, copies and late datagrams,
// and optionally a bottleneck of so many bytes a second with a queue of its own.
struct linkShape {
    micros delay{25000};
    int lossPercent = 0;
    int duplicatePercent = 0;
    int latePercent = 0;  // held back a further 1 to 20 ms
    double bytesPerSecond = 0;  // 0: no bottleneck
    std::size_t queueBytes = 64 * 1024;
};

// Datagrams wait in a map sorted by arrival time: put settles a datagram's whole fate at once, and
// take only hands over what has come due. Chance comes from a seeded generator, so the same calls
// in the same order give the same losses and delays.
class link {
public:
    link(linkShape s, unsigned seed) : shape(s), random(seed) {}

    void put(std::string body, timePoint now) {
        // A roll is 0 to 99, so 0 percent never drops and 100 would always drop. Loss is decided
        // before the bottleneck, so a lost datagram takes up none of its capacity.
        if (roll() < shape.lossPercent) return;
        timePoint leaves = now;
        if (shape.bytesPerSecond > 0) {
            timePoint start = std::max(now, busyUntil);
            // The wait until the bottleneck is free, turned into bytes still ahead of this
            // datagram. At 2,000,000 bytes a second and a 65536 byte queue, a wait above 32.768 ms
            // means a drop. The datagram's own size is not counted, and a dropped one leaves
            // busyUntil as it was.
            auto queued = std::chrono::duration<double>(start - now).count() * shape.bytesPerSecond;
            if (queued > static_cast<double>(shape.queueBytes)) return;  // tail drop
            // Sending occupies the bottleneck for size over rate: 1000 bytes at 2,000,000 a second
            // take 0.5 ms, and the next datagram can't start before that.
            busyUntil = start + std::chrono::duration_cast<timePoint::duration>(
                                    std::chrono::duration<double>(static_cast<double>(body.size()) / shape.bytesPerSecond));
            leaves = busyUntil;
        }
        timePoint arrives = leaves + shape.delay;
        // The extra delay runs from 1000 us to 1000 + 99 * 190 = 19810 us, enough for datagrams
        // sent later to overtake this one.
        if (roll() < shape.latePercent) arrives += micros{1000 + roll() * 190};
        // The copy goes in first because the line after moves the body away. It arrives 1 ms
        // behind the original, late delay included.
        if (roll() < shape.duplicatePercent) inFlight.emplace(arrives + 1ms, body);
        inFlight.emplace(arrives, std::move(body));
    }
    std::vector<std::string> take(timePoint now) {
        std::vector<std::string> out;
        // Equal arrival times keep their insertion order in a multimap, so a link without late
        // datagrams does not reorder.
        while (!inFlight.empty() && inFlight.begin()->first <= now) {
            out.push_back(std::move(inFlight.begin()->second));
            inFlight.erase(inFlight.begin());
        }
        return out;
    }
    // An empty link answers with the largest time, so it never wins the minimum that picks the
    // next step in runUntil.
    timePoint nextArrival() const { return inFlight.empty() ? timePoint::max() : inFlight.begin()->first; }

private:
    int roll() { return static_cast<int>(random() % 100); }
    linkShape shape;
    std::mt19937 random;
    std::multimap<timePoint, std::string> inFlight;
    timePoint busyUntil{};
};

struct received {
    timePoint at;
    transport::message m;
};

// Two transports joined by a link each way, on a clock that jumps to
// whatever is due next. Everything is deterministic for a seed.
struct transportPair {
    // The two directions get different seeds, so their losses don't fall in step.
    transportPair(linkShape there, linkShape back, unsigned seed = 7)
        : aToB(there, seed), bToA(back, seed + 1) {}

    transport a, b;
    link aToB, bToA;
    // Starts well after the epoch, where a link's busyUntil begins, so the first datagram finds
    // the bottleneck idle.
    timePoint now = timePoint{} + 1h;
    std::vector<received> atA, atB;
    std::uint64_t packetsAtoB = 0;

    // Takes packets until the transport has none to send at this instant; the cap of 10000 ends
    // the loop if it never runs dry. The size check leaves room for what the sealed channel adds
    // to a frame.
    void pump(transport& from, link& over, std::uint64_t* count = nullptr) {
        for (int i = 0; i < 10000; ++i) {
            auto p = from.nextPacket(now);
            if (!p) break;
            EXPECT_EQ(p->front(), static_cast<char>(frameKind::transport));
            EXPECT_LE(p->size(), maxFrameSize - sealedChannel::overhead);
            if (count) ++*count;
            // The first byte is the frame kind, already checked above; receive expects only the
            // body behind it.
            over.put(p->substr(1), now);
        }
    }
    // Messages are drained after each datagram, so the log keeps the order in which they became
    // complete, stamped with the simulated time.
    void deliver(link& over, transport& to, std::vector<received>& log) {
        for (auto& body : over.take(now)) {
            to.receive(body, now);
            while (auto m = to.takeMessage()) log.push_back({now, std::move(*m)});
        }
    }
    // Runs until `until`, or until done() holds; each step moves the clock to the next thing due.
    template <class Done>
    void runUntil(timePoint until, Done done) {
        // Both sides send before anything is delivered, so an answer to a datagram delivered in
        // this step leaves in a later one. The loop stops as soon as the clock reaches `until`;
        // work due at exactly that instant waits for the next call.
        for (int i = 0; i < 2000000 && now < until && !done(); ++i) {
            pump(a, aToB, &packetsAtoB);
            pump(b, bToA);
            deliver(aToB, b, atB);
            deliver(bToA, a, atA);
            timePoint next = std::min({a.dueAt(), b.dueAt(), aToB.nextArrival(), bToA.nextArrival(), until});
            // At least 1 us passes in each step, even when something is due now or overdue, so the
            // loop can't stand still.
            now = std::max(next, now + 1us);
        }
    }
    void run(std::chrono::milliseconds d) {
        runUntil(now + d, [] { return false; });
    }
};

std::vector<std::string> onChannel(const std::vector<received>& log, std::size_t channel) {
    std::vector<std::string> out;
    for (const auto& r : log) {
        if (r.m.channel == channel) out.push_back(r.m.data);
    }
    return out;
}

// Pads up to size but never cuts: numbered("o", 3, 20) is "o3:" and 17 times 'd'. The colon ends
// the number, so a reader can parse it with stoi from the second character.
std::string numbered(const std::string& prefix, int i, std::size_t size = 0) {
    std::string s = prefix + std::to_string(i) + ":";
    if (s.size() < size) s += std::string(size - s.size(), static_cast<char>('a' + i % 26));
    return s;
}

TEST(transport, everyKindDeliversAsItPromisesOverLossCopiesAndLateDatagrams) {
    struct {
        const char* name;
        int loss, duplicates, late;
    } cases[] = {
        {"clean", 0, 0, 0},
        {"5 % lost", 5, 0, 0},
        {"20 % lost, copies, late ones", 20, 5, 10},
        {"30 % lost, late ones", 30, 0, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directions share the shape, so acknowledgements are lost, copied and held back as
        // well as data.
        linkShape shape{25000us, c.loss, c.duplicates, c.late};
        transportPair p(shape, shape);
        std::vector<std::string> ordered, unordered, large;
        for (int i = 0; i < 300; ++i) {
            ordered.push_back(numbered("o", i, 20 + static_cast<std::size_t>(i % 7) * 300));
            ASSERT_FALSE(p.a.send(0, ordered.back(), p.now));
            if (i % 10 == 0) {
                unordered.push_back(numbered("u", i, 900));
                ASSERT_FALSE(p.a.send(1, unordered.back(), p.now));
            }
            ASSERT_FALSE(p.a.send(2, numbered("s", i), p.now));
            ASSERT_FALSE(p.a.send(3, numbered("d", i), p.now));
            // Comes up at i = 50, 150 and 250. The large message goes out on channel 0 right after
            // the small one of the same round, and is appended to the expected list at that place,
            // so it must hold back the ones behind it until it is whole.
            if (i % 100 == 50) {
                large.push_back(numbered("L", i, 150000 + static_cast<std::size_t>(i)));
                ASSERT_FALSE(p.a.send(0, large.back(), p.now));
                ordered.push_back(large.back());
            }
            p.run(5ms);
        }
        // Allows up to 60 simulated seconds for the resends, and stops as soon as the sender has
        // nothing unacknowledged.
        p.runUntil(p.now + 60s, [&] { return p.a.unacknowledgedMessages() == 0; });
        EXPECT_EQ(p.a.unacknowledgedMessages(), 0u);
        // Reliable ordered: all, once, in order; large ones whole among them.
        EXPECT_EQ(onChannel(p.atB, 0), ordered);
        // Reliable unordered: all, once.
        auto u = onChannel(p.atB, 1);
        // The order on this channel is free, so both lists are sorted; comparing them whole still
        // catches a missing or repeated message.
        std::sort(u.begin(), u.end());
        std::sort(unordered.begin(), unordered.end());
        EXPECT_EQ(u, unordered);
        // Unreliable sequenced: never backwards, never twice.
        int last = -1;
        // Gaps are fine here, since lost messages are not sent again; only a number that fails to
        // rise is an error.
        for (const auto& s : onChannel(p.atB, 2)) {
            int n = std::stoi(s.substr(1));
            EXPECT_GT(n, last);
            last = n;
        }
        auto d = p.b.deliveryCounts();
        // The receiver's own counter must equal what takeMessage handed out over all four
        // channels.
        EXPECT_EQ(d.received, onChannel(p.atB, 0).size() + u.size() + onChannel(p.atB, 2).size() +
                                  onChannel(p.atB, 3).size());
        // Only a path without loss, copies or delays can be held to all 300 unreliable messages.
        if (c.loss == 0 && c.duplicates == 0 && c.late == 0) {
            EXPECT_EQ(onChannel(p.atB, 3).size(), 300u);
            EXPECT_EQ(d.duplicates, 0u);
        }
        auto stats = p.a.statistics(p.now);
        std::cout << "[ measured ] " << c.name << ": " << p.packetsAtoB << " packets, " << stats.retransmissions
                  << " fragments again, " << d.lost << " unreliable lost, srtt "
                  << static_cast<double>(stats.smoothedRoundTrip.count()) / 1000.0 << " ms\n";
    }
}

TEST(transport, aLostPacketGoesAgainAfterAboutARoundTripNotATimeout) {
    transportPair p({25000us}, {25000us});
    // Half a second of steady traffic first, so the sender has measured the round trip before the
    // loss.
    for (int i = 0; i < 50; ++i) {
        ASSERT_FALSE(p.a.send(0, numbered("x", i, 100), p.now));
        p.run(10ms);
    }
    // The next packet from a is lost; the ones after it arrive and say so.
    auto sentAt = p.now;
    ASSERT_FALSE(p.a.send(0, "lost once", p.now));
    // The packet is taken from the transport but never put on the link, which is how it gets lost.
    auto lost = p.a.nextPacket(p.now);
    ASSERT_TRUE(lost);
    for (int i = 0; i < 10; ++i) {
        ASSERT_FALSE(p.a.send(0, numbered("after", i), p.now));
        p.run(2ms);
    }
    // Channel 0 is ordered, so once "after9" is out, all messages before it are too.
    p.runUntil(p.now + 2s, [&] { return !onChannel(p.atB, 0).empty() && onChannel(p.atB, 0).back() == "after9"; });
    auto all = onChannel(p.atB, 0);
    // 50 to warm up, the lost one and 10 after it. Index 50 is the lost one's place in the sending
    // order, although it arrived after some that follow it.
    ASSERT_EQ(all.size(), 61u);
    EXPECT_EQ(all[50], "lost once");
    auto arrived = std::find_if(p.atB.begin(), p.atB.end(), [](const received& r) { return r.m.data == "lost once"; });
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(arrived->at - sentAt);
    // One round trip is 50 ms; the retransmission timeout is well above.
    EXPECT_LT(took, 120ms) << took.count();
    EXPECT_GE(p.a.statistics(p.now).retransmissions, 1u);
}

// A path that reorders but loses nothing: the first overtaken packets are
// taken for lost, then the transport waits longer before calling one lost.
TEST(transport, reorderingIsLearntAndNotTakenForLossForLong) {
    linkShape shape{20000us, 0, 0, 30};  // 30 % held back 1 to 20 ms
    transportPair p(shape, shape);
    std::uint64_t resentEarly = 0;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_FALSE(p.a.send(0, numbered("r", i, 300), p.now));
        p.run(2ms);
        // Splits the count after 500 messages, about one second in. The link drops nothing, so
        // each resend comes from mistaking a delayed packet for a lost one.
        if (i == 499) resentEarly = p.a.statistics(p.now).retransmissions;
    }
    p.runUntil(p.now + 10s, [&] { return p.a.unacknowledgedMessages() == 0; });
    auto s = p.a.statistics(p.now);
    auto resentLate = s.retransmissions - resentEarly;
    std::cout << "[ measured ] 30 % of packets overtaken: " << resentEarly << " fragments sent again in the first 500, "
              << resentLate << " in the 1500 after; " << s.packetsLost << " packets counted lost\n";
    EXPECT_EQ(onChannel(p.atB, 0).size(), 2000u);
    // At most 14 needless resends for 1500 messages, under one percent, although about 30 percent
    // of the datagrams are held back.
    EXPECT_LT(resentLate, 15u);
    EXPECT_LT(s.packetsLost, 10u);  // the overtaken ones are counted again as acknowledged
    EXPECT_LT(s.lossRate, 0.02);
}

TEST(transport, roundTripIsMeasuredAndTheTimeoutBacksOffWhileNothingComesBack) {
    transportPair p({40000us}, {40000us});
    for (int i = 0; i < 100; ++i) {
        ASSERT_FALSE(p.a.send(0, numbered("r", i), p.now));
        p.run(20ms);
    }
    auto s = p.a.statistics(p.now);
    // 40 ms each way makes 80 ms; the 6 ms of tolerance leaves room for time the receiver adds
    // before it acknowledges.
    EXPECT_NEAR(static_cast<double>(s.smoothedRoundTrip.count()), 80000.0, 6000.0);
    EXPECT_NEAR(static_cast<double>(s.minRoundTrip.count()), 80000.0, 6000.0);
    EXPECT_LT(s.roundTripVariation, 10ms);

    // The path goes silent: the sends of one fragment come further and further apart.
    ASSERT_FALSE(p.a.send(0, "into the void", p.now));
    std::vector<timePoint> sends;
    // The packets go nowhere, so no acknowledgement can come back. The clock follows dueAt alone,
    // and the message's text is searched for in the packet to tell its sends from other packets.
    for (int i = 0; i < 100000 && sends.size() < 6; ++i) {
        if (auto packet = p.a.nextPacket(p.now)) {
            if (packet->find("into the void") != std::string::npos) sends.push_back(p.now);
        }
        p.now = std::max(p.a.dueAt(), p.now + 1us);
    }
    ASSERT_EQ(sends.size(), 6u);
    for (std::size_t i = 2; i < sends.size(); ++i) {
        auto before = sends[i - 1] - sends[i - 2], after = sends[i] - sends[i - 1];
        // Each gap must be at least twice the one before, less 1 ms, until it reaches the maximum:
        // after 400 ms at least 799 ms. The loop starts at 2 because two gaps need three sends.
        EXPECT_GE(after, std::min<timePoint::duration>(2 * before - 1ms, transport::maxRetransmitTimeout)) << i;
    }
    EXPECT_GE(sends[1] - sends[0], transport::minRetransmitTimeout);
    EXPECT_LE(sends[5] - sends[4], transport::maxRetransmitTimeout + 1ms);
}

TEST(transport, aBulkTransferFillsTheBottleneckAndSmallMessagesStayQuick) {
    // 2 MB/s each way with a 64 KiB queue, 50 ms round trip.
    linkShape shape{25000us, 0, 0, 0, 2'000'000.0, 64 * 1024};
    transportPair p(shape, shape);
    std::string bulk(maxMessageSize, 'b');
    ASSERT_FALSE(p.a.send(1, bulk, p.now));
    auto start = p.now;
    std::map<std::string, timePoint> sentAt;
    int next = 0;
    auto bulkDone = [&] { return !onChannel(p.atB, 1).empty(); };
    // A small message every 16 ms competes with the bulk one until that has arrived whole. Small
    // ones still under way at that point are not measured.
    for (int i = 0; i < 100000 && !bulkDone(); ++i) {
        auto key = numbered("small", next++, 100);
        sentAt[key] = p.now;
        ASSERT_FALSE(p.a.send(0, key, p.now));
        p.runUntil(p.now + 16ms, [] { return false; });
    }
    ASSERT_TRUE(bulkDone());
    ASSERT_EQ(onChannel(p.atB, 1).front().size(), bulk.size());
    auto took = std::chrono::duration<double>(p.now - start).count();
    // Size over rate plus one 50 ms round trip: a message of 1 MiB gives about 0.524 + 0.05 =
    // 0.574 s.
    double ideal = static_cast<double>(bulk.size()) / 2'000'000.0 + 0.05;
    std::vector<double> delays;
    for (const auto& r : p.atB) {
        if (r.m.channel == 0) delays.push_back(std::chrono::duration<double, std::milli>(r.at - sentAt[r.m.data]).count());
    }
    std::sort(delays.begin(), delays.end());
    ASSERT_FALSE(delays.empty());
    // With up to 100 samples this index is the last one, so the check then covers the slowest
    // small message: 40 samples give 40 * 99 / 100 = 39.
    double p99 = delays[delays.size() * 99 / 100];
    std::cout << "[ measured ] 1 MiB over 2 MB/s at 50 ms: " << took << " s (ideal " << ideal << " s); small messages p50 "
              << delays[delays.size() / 2] << " ms, p99 " << p99 << " ms\n";
    EXPECT_LT(took, 2.0 * ideal);
    // Within two round trips, however busy the queue: lost small messages go before the bulk's.
    EXPECT_LT(p99, 2 * 50.0);
}

TEST(transport, theApplicationsRateCapHolds) {
    transportPair p({10000us}, {10000us});
    p.a.setRateLimit(100'000);
    // 400,000 bytes at 100,000 a second need about 4 s, so the sender still has data when the 2 s
    // run ends and the average is not lowered by idle time.
    for (int i = 0; i < 400; ++i) ASSERT_FALSE(p.a.send(1, std::string(1000, 'c'), p.now));
    auto start = p.now;
    p.run(2s);
    auto s = p.a.statistics(p.now);
    double rate = static_cast<double>(s.bytesSent) / std::chrono::duration<double>(p.now - start).count();
    EXPECT_LE(rate, 110'000.0);
    EXPECT_GE(rate, 80'000.0);
    EXPECT_LE(s.sendRate, 100'000.0);
}

TEST(transport, theSendQueueIsBoundedAndSaysWhenThereIsRoomAgain) {
    transportPair p({25000us}, {25000us});
    std::string big(maxMessageSize, 'q');
    int accepted = 0;
    std::optional<failure> refused;
    for (int i = 0; i < 10 && !refused; ++i) {
        refused = p.a.send(0, big, p.now);
        if (!refused) ++accepted;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, errorKind::queueFull);
    // Whole messages only: the division rounds down to the number that fit under the limit.
    EXPECT_EQ(static_cast<std::size_t>(accepted), sendBufferLimit / maxMessageSize);
    EXPECT_LE(p.a.statistics(p.now).queuedBytes, sendBufferLimit);
    // Unreliable messages are not held by the bound.
    EXPECT_FALSE(p.a.send(3, "still fine", p.now));
    EXPECT_FALSE(p.a.takeWritable());
    p.runUntil(p.now + 60s, [&] { return p.a.takeWritable(); });
    // Room is reported only after the queue has fallen to half its limit, not at the first free
    // byte.
    EXPECT_LE(p.a.statistics(p.now).queuedBytes, sendBufferLimit / 2);
    EXPECT_FALSE(p.a.send(0, big, p.now));
    p.runUntil(p.now + 60s, [&] { return p.a.unacknowledgedMessages() == 0; });
    // The accepted messages and the one sent after the wait; the refused one must never turn up.
    EXPECT_EQ(onChannel(p.atB, 0).size(), static_cast<std::size_t>(accepted) + 1);
}

TEST(transport, aChangeOfPathSendsWhatWasInFlightAtOnce) {
    transportPair p({25000us}, {25000us});
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(p.a.send(0, numbered("m", i, 500), p.now));
    // Everything leaves on a path that dies.
    while (p.a.nextPacket(p.now)) {
    }
    EXPECT_EQ(p.a.unacknowledgedMessages(), 20u);
    p.now += 5ms;
    p.a.pathChanged(p.now);
    auto changedAt = p.now;
    p.runUntil(p.now + 5s, [&] { return onChannel(p.atB, 0).size() == 20; });
    // Paced out at once, not after the retransmission timeout (300 ms before a round trip is known).
    EXPECT_LT(p.now - changedAt, 150ms);
    p.runUntil(p.now + 5s, [&] { return p.a.unacknowledgedMessages() == 0; });
    EXPECT_EQ(onChannel(p.atB, 0).size(), 20u);
    // The first copies never reached the receiver, so a duplicate here would mean that a message
    // was resent more than once.
    EXPECT_EQ(p.b.deliveryCounts().duplicates, 0u);
}

TEST(transport, malformedPacketsAndOverBoundReassemblyAreRefused) {
    transport t;
    timePoint now{};
    std::string header("\0\0\0\1", 4);
    const std::string cases[] = {
        "",
        "\1\2",
        header + "\x02",                                  // unknown chunk
        header + "\x88" + std::string(6, '\0'),           // reserved bit
        header + "\x80\0\0\0\0\0\x09" + "short",           // size past the end
        header + "\xf3\0\0\0\0\0\0\0\0\0\0",              // fragmented unreliable
        header + "\xc0\0\0\0\0\0\x05\0\x05\0\0",          // fragment index past the count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size());
        // Each case must fail in the decoder on its own and also leave the transport without a
        // message to hand out or an acknowledgement to send.
        EXPECT_FALSE(wire::decode(c));
        t.receive(c, now);
        EXPECT_FALSE(t.takeMessage());
        EXPECT_FALSE(t.nextPacket(now + 1s));  // nothing to acknowledge
    }
    // A partner that ignores the bound: fragments of messages that never
    // finish, until the receiver holds its limit; then it takes no more and
    // acknowledges nothing it did not take.
    std::size_t heldAtMost = 0;
    std::string piece(1100, 'p');
    std::uint32_t packetNumber = 0;
    for (std::uint32_t message = 0; message < 6000; ++message) {
        std::string body;
        putU32(body, packetNumber++);
        // Fragment 0 of 2, whose other half never comes, so the receiver can neither deliver the
        // message nor let go of the piece.
        wire::putPiece(body, {0, delivery::reliableOrdered, message, true, 0, 2, piece});
        t.receive(body, now);
        // A packet to send means an acknowledgement, and so that the piece was taken. The sum
        // therefore counts held pieces as the sender can see them.
        if (t.nextPacket(now + 1s)) heldAtMost += piece.size();
    }
    // Each held piece counts its bytes and its message's two fragments of bookkeeping.
    std::size_t held = heldAtMost / piece.size() * (piece.size() + 2 * transport::fragmentBookkeeping);
    EXPECT_LE(held, transport::receiveLimit);
    EXPECT_GE(held, transport::receiveLimit - 2 * (piece.size() + 2 * transport::fragmentBookkeeping));

    // Messages that announce the most fragments and bring one byte each:
    // their bookkeeping fills the bound, not memory without end.
    transport u;
    std::size_t taken = 0;
    for (std::uint32_t message = 0; message < 1000; ++message) {
        std::string body;
        putU32(body, message);
        auto most = static_cast<std::uint16_t>(transport::maxFragments);
        wire::putPiece(body, {0, delivery::reliableOrdered, message + 1, true, 0, most, "x"});
        u.receive(body, now);
        if (u.nextPacket(now + 1s)) ++taken;
    }
    // One byte of data plus bookkeeping for all the announced fragments: the cost is set by what a
    // message announces, not by what it brings.
    std::size_t perMessage = transport::maxFragments * transport::fragmentBookkeeping + 1;
    EXPECT_LE(taken, transport::receiveLimit / perMessage);
    EXPECT_GE(taken, transport::receiveLimit / perMessage - 1);
}

TEST(transport, aTableOfChannelsIsCheckedAndThePartnerFollowsTheSendersKinds) {
    using d = delivery;
    struct {
        std::vector<delivery> channels;
        bool ok;
    } tables[] = {
        {defaultChannels(), true},
        {{d::reliableOrdered}, true},
        {std::vector<delivery>(maxChannels, d::reliableOrdered), true},
        {{}, false},
        {std::vector<delivery>(maxChannels + 1, d::reliableOrdered), false},
        {{d::unreliable, d::reliableOrdered}, false},
        {{d::reliableOrdered, static_cast<delivery>(7)}, false},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.channels.size());
        auto refused = checkChannels(t.channels);
        EXPECT_EQ(!refused, t.ok);
        if (refused) {
            EXPECT_EQ(refused->kind, errorKind::badInput);
        }
    }
    // The sender's channel 1 is ordered and 2 unreliable; the receiver has the default table.
    transportPair p({5000us, 30, 0, 30}, {5000us});
    // Swapped in before anything is sent, so only the sender has this table and b keeps its
    // default.
    p.a = transport({d::reliableOrdered, d::reliableOrdered, d::unreliable});
    std::vector<std::string> sent;
    for (int i = 0; i < 100; ++i) {
        sent.push_back(numbered("c", i, 50));
        ASSERT_FALSE(p.a.send(1, sent.back(), p.now));
        p.run(1ms);
    }
    // The sender's table has channels 0 to 2, so channel 3 does not exist for it; on channel 2,
    // one byte above the data limit is refused as well.
    EXPECT_EQ(p.a.send(3, "x", p.now)->kind, errorKind::badInput);
    EXPECT_EQ(p.a.send(2, std::string(maxDataSize + 1, 'x'), p.now)->kind, errorKind::badInput);
    p.runUntil(p.now + 30s, [&] { return p.a.unacknowledgedMessages() == 0; });
    // Channel 1 is unordered in the receiver's own table. Getting the messages in order despite
    // loss and late datagrams shows that the kind carried in each piece decides.
    EXPECT_EQ(onChannel(p.atB, 1), sent);
}

TEST(transportWire, acknowledgementRangesAndNumbersSurviveTheWire) {
    // Ranges run from the newest packets to the oldest, both ends included, and the last one
    // reaches down to packet 0.
    std::vector<wire::packetRange> ranges{{90, 100}, {70, 80}, {10, 60}, {0, 5}};
    std::string body;
    putU32(body, 101);
    wire::putAck(body, 100, 800us, ranges);
    auto p = wire::decode(body);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->ack);
    EXPECT_EQ(p->ack->delay, 800us);
    // The full number of the largest packet is passed in, since the ranges are rebuilt downwards
    // from it.
    auto back = wire::rangesOf(*p->ack, 100);
    ASSERT_EQ(back.size(), ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(back[i].smallest, ranges[i].smallest) << i;
        EXPECT_EQ(back[i].largest, ranges[i].largest) << i;
    }
    struct {
        std::uint32_t truncated;
        std::uint64_t expected, full;
    } numbers[] = {
        {5, 0, 5},
        {0xffffffff, 0x100000002, 0xffffffff},
        {2, 0xfffffffe, 0x100000002},
        {0x80000001, 0x100000000, 0x80000001},
        {0x7fffffff, 0x100000000, 0x17fffffff},
        {7, 0x300000005, 0x300000007},
    };
    // The result has the given low 32 bits and lies nearest to the expected number. For 0x80000001
    // near 0x100000000, the candidate 0x80000001 is 0x7fffffff away and 0x180000001 is 0x80000001
    // away, so the lower wins.
    for (const auto& n : numbers) EXPECT_EQ(wire::widen(n.truncated, n.expected), n.full) << n.truncated;
}

}  // namespace
}  // namespace quon::client
