/*
 * Measures round trips and losses of datagram pings, for one server in pinger and for many at once
 * in poolPinger. Neither class waits by itself: the caller passes arrivals to handleDatagram(),
 * calls tick() to send what is due, and sleeps until nextDeadline(). With pinger, start() must
 * come first, since later send times count from the moment it records. In poolPinger a request is
 * entered both by token and by send time, so either an answer or its timeout ends it, and settle()
 * then decides whether that instance is finished. pingPool() is the loop that drives a poolPinger
 * over a real socket, and summarizePings() turns its round trips into statistics.
 */
#include "quon/pinger.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "client/instanceResolver.h"
#include "client/serverReply.h"
#include "common/platform/platform.h"
#include "common/wireWords.h"
#include "quon/peerSession.h"
#include "quon/udpSocket.h"

namespace quon::client {

pingSummary summarizePings(int sent, const std::vector<std::chrono::microseconds>& roundTrips) {
    pingSummary s;
    s.sent = sent;
    s.received = static_cast<int>(roundTrips.size());
    // With 4 sent and 3 answered this gives 25 percent. Nothing sent leaves the field at its
    // default, which avoids a division by zero.
    if (sent > 0) s.lossPercent = 100.0 * (sent - s.received) / sent;
    if (roundTrips.empty()) return s;
    double sum = 0, squares = 0;
    s.minMs = s.maxMs = static_cast<double>(roundTrips.front().count()) / 1000.0;
    for (auto rt : roundTrips) {
        double ms = static_cast<double>(rt.count()) / 1000.0;
        sum += ms;
        squares += ms * ms;
        s.minMs = std::min(s.minMs, ms);
        s.maxMs = std::max(s.maxMs, ms);
    }
    double n = static_cast<double>(roundTrips.size());
    s.avgMs = sum / n;
    // Mean of the squares minus the square of the mean: 10 and 20 ms give 250 - 225 = 25, so 5 ms.
    // Rounding can push the difference just below zero for nearly equal times, and the square root
    // would then be NaN.
    s.mdevMs = std::sqrt(std::max(0.0, squares / n - s.avgMs * s.avgMs));
    return s;
}

pinger::pinger(datagramSocket& sock, const clockSource& clk, peerAddress to, int n, std::chrono::milliseconds every,
               std::chrono::milliseconds wait)
    : socket(sock), clock(clk), server(to), count(n), interval(every), timeout(wait) {
    // Ties answers to this run, so an answer to another program's RPING
    // with the same number is not taken for ours, and 64 random bits mean a
    // forger who does not see our pings cannot answer them for the server.
    nonce = probeToken("");
}

void pinger::start() {
    auto now = clock.monotonicNow();
    firstSentAt = now;
    sendNext(now);
}

// The number at the end of the request is its index in sentAt and answered, so both must grow
// together with sent. A failed send is not retried and simply counts as a lost ping.
void pinger::sendNext(timePoint now) {
    std::string request = std::string{pingWord} + " quon-peer-" + nonce + "-" + std::to_string(sent);
    sentAt.push_back(now);
    answered.push_back(false);
    ++sent;
    (void)socket.sendTo(request, server);
}

void pinger::handleDatagram(std::string_view bytes, const peerAddress& from) {
    if (!sameEndpoint(from, server)) return;
    std::string prefix = std::string{pongPrefix} + "quon-peer-" + nonce + "-";
    if (!bytes.starts_with(prefix)) return;
    std::string_view number = bytes.substr(prefix.size());
    int sequence = -1;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), sequence);
    // The number must fill the rest of the datagram, so "7x" is refused. The range check also
    // guards the two vectors indexed below.
    if (ec != std::errc{} || ptr != number.data() + number.size() || sequence < 0 || sequence >= sent) return;
    auto index = static_cast<std::size_t>(sequence);
    auto now = clock.monotonicNow();
    // A second copy of an answer would count one ping twice, and a late one is already lost. An
    // answer at exactly the timeout still counts.
    if (answered[index] || now - sentAt[index] > timeout) return;
    answered[index] = true;
    auto roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(now - sentAt[index]);
    roundTrips.push_back(roundTrip);
    replies.push_back(pingReplyEvent{sequence, roundTrip});
}

// Send times are multiples of the interval from the first ping, so a late call causes no drift but
// catches up: at an interval of 1 s with 2 sent, a call at 4.5 s sends numbers 2, 3 and 4, if
// count allows.
void pinger::tick() {
    auto now = clock.monotonicNow();
    // Bounded by count: each pass sends at most the pings that are due.
    while (sent < count && now >= firstSentAt + interval * sent) sendNext(now);
}

bool pinger::done() const {
    if (sent < count) return false;
    if (sent == 0) return true;
    if (static_cast<int>(roundTrips.size()) == sent) return true;
    // The last ping was sent latest, so once its timeout has passed, those of the earlier pings
    // have too.
    return clock.monotonicNow() > sentAt.back() + timeout;
}

std::chrono::steady_clock::time_point pinger::nextDeadline() const {
    if (sent < count) return firstSentAt + interval * sent;
    if (sent == 0) return clock.monotonicNow();
    // done() needs the time to be strictly past the timeout; without the extra millisecond a
    // caller could wake too early and find nothing finished.
    return sentAt.back() + timeout + std::chrono::milliseconds(1);
}

std::optional<pingReplyEvent> pinger::nextReply() {
    if (replies.empty()) return std::nullopt;
    auto r = replies.front();
    replies.pop_front();
    return r;
}

}  // namespace quon::client

namespace quon::client {

namespace {

constexpr std::string_view poolTokenPrefix = "quon-peer-";
// Tries to send one request before the instance counts as unreachable; a
// full send queue empties within the pause between them.
constexpr int sendTries = 3;
constexpr std::chrono::milliseconds sendPause{10};

}  // namespace

poolPinger::poolPinger(datagramSocket& sock, const clockSource& clk, std::vector<result<peerAddress>> targets,
                       poolPingOptions o)
    : socket(sock), clock(clk), options(o), instances(targets.size()) {
    options.count = std::max(options.count, 1);
    options.asksAgain = std::max(options.asksAgain, 0);
    // With a window of zero tick() would never send, and the run could not end.
    options.inFlight = std::max<std::size_t>(options.inFlight, 1);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto& each = instances[i];
        if (targets[i].ok()) {
            each.address = targets[i].value();
            each.planned = options.count;
        } else {
            // A target without an address is finished from the start and never queued, which is
            // why send() can use the address unchecked. It keeps its place, so results stay in the
            // order of the targets.
            each.unreachable = targets[i].error();
            each.finished = true;
            ++finished;
        }
    }
}

void poolPinger::send(std::size_t instance, timePoint now) {
    auto& each = instances[instance];
    std::string token = probeToken(poolTokenPrefix);
    if (auto error = socket.sendTo(std::string{pingWord} + " " + token, *each.address)) {
        // Failures count in a row, as a success resets them: failing at 0, 10 and 20 ms makes the
        // instance unreachable.
        if (++each.sendFailures < sendTries) {
            each.queued = true;
            due.push({now + sendPause, instance});
            return;
        }
        each.unreachable = failure{"cannot send to it: " + error->text, error->kind};
        // Earlier requests may still be waiting; then this call changes nothing and the end of the
        // last one finishes the instance.
        settle(instance, now);
        return;
    }
    each.sendFailures = 0;
    ++each.sent;
    ++each.waiting;
    ++inFlight;
    byToken.emplace(token, outstanding{instance, now});
    // The token is moved only after the map has its copy. Entries are appended in send order and
    // share one timeout, so the front always expires first.
    expiries.emplace_back(std::move(token), now);
    if (each.sent < each.planned) {
        each.queued = true;
        due.push({now + options.interval, instance});
    }
}

// Called whenever one of the instance's requests ends: it is finished once
// nothing of it is due or waiting, unless it answered none and may be asked
// again.
void poolPinger::settle(std::size_t instance, timePoint now) {
    auto& each = instances[instance];
    if (each.finished || each.queued || each.waiting > 0) return;
    // With count 3 and asksAgain 2, a silent instance gets a fourth and then a fifth request, each
    // only after all before it timed out. A single answer rules this out.
    if (!each.unreachable && each.roundTrips.empty() && each.planned < options.count + options.asksAgain) {
        ++each.planned;
        each.queued = true;
        due.push({now, instance});
        return;
    }
    each.finished = true;
    ++finished;
}

void poolPinger::handleDatagram(std::string_view bytes, const peerAddress& from) {
    if (!bytes.starts_with(pongPrefix)) return;
    auto found = byToken.find(std::string{bytes.substr(pongPrefix.size())});
    if (found == byToken.end()) return;  // not ours, answered before, or past its timeout
    // Copies the entry, because it is erased below while both values are still needed.
    auto [instance, sentAt] = found->second;
    auto& each = instances[instance];
    // The entry stays, so the right server can still answer this token.
    if (!sameEndpoint(from, *each.address)) return;
    auto now = clock.monotonicNow();
    if (now - sentAt > options.timeout) return;  // tick() lets it go
    // Makes a repeated answer unknown. The entry in expiries remains until tick() reaches it and
    // skips it.
    byToken.erase(found);
    each.roundTrips.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - sentAt));
    --each.waiting;
    --inFlight;
    settle(instance, now);
}

void poolPinger::tick() {
    auto now = clock.monotonicNow();
    if (!started) {
        started = true;
        for (std::size_t i = 0; i < instances.size(); ++i) {
            if (instances[i].finished) continue;
            instances[i].queued = true;
            due.push({now, i});
        }
    }
    // Both loops are bounded: each pass drops one request or sends one.
    while (!expiries.empty() && now - expiries.front().second > options.timeout) {
        auto found = byToken.find(expiries.front().first);
        expiries.pop_front();
        if (found == byToken.end()) continue;  // answered
        std::size_t instance = found->second.instance;
        byToken.erase(found);
        --instances[instance].waiting;
        --inFlight;
        settle(instance, now);
    }
    // Runs after the expiries, so places they freed and repeat requests they queued are used in
    // the same call. A failed send takes no place and is queued for later, so it cannot hold up
    // the loop.
    while (inFlight < options.inFlight && !due.empty() && due.top().at <= now) {
        std::size_t instance = due.top().instance;
        due.pop();
        instances[instance].queued = false;
        send(instance, now);
    }
}

std::chrono::steady_clock::time_point poolPinger::nextDeadline() const {
    if (!started) return clock.monotonicNow();
    auto next = timePoint::max();
    // The first request's timeout ends strictly after timeout has passed.
    if (!expiries.empty()) next = expiries.front().second + options.timeout + std::chrono::microseconds(1);
    // With a full window a due request cannot go out, so its time is left out; otherwise the
    // caller would keep waking for nothing.
    if (inFlight < options.inFlight && !due.empty()) next = std::min(next, due.top().at);
    return next;
}

std::vector<instancePing> poolPinger::results() const {
    std::vector<instancePing> out(instances.size());
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const auto& each = instances[i];
        out[i].unreachable = each.unreachable;
        // With count 3, 5 sent means asked again twice; an instance given up early stays at 0.
        out[i].askedAgain = std::max(0, each.sent - options.count);
        out[i].summary = summarizePings(each.sent, each.roundTrips);
    }
    return out;
}

std::size_t poolPingWindow(std::size_t receiveBufferBytes) {
    // An answer is small, but the system counts a whole buffer for each
    // datagram: 832 bytes on Linux's loopback, more on some network cards.
    constexpr std::size_t perAnswer = 2048;
    // Keeps the answers that can arrive together within the receive buffer, since dropped ones
    // would look like losses. 212992 bytes give 104 requests, 16384 give the minimum of 16, and 4
    // MiB reach the limit of 1024.
    return std::clamp<std::size_t>(receiveBufferBytes / perAnswer, 16, 1024);
}

result<std::vector<instancePing>> pingPool(const relayPool& pool, poolPingOptions options) {
    auto socket = udpSocket::open(0, socketMode::nonBlocking);
    if (!socket.ok()) return socket.error();
    constexpr std::size_t wantedReceiveBuffer = 4 << 20;
    // Replaces whatever window the caller set, using the size reported for the buffer.
    options.inFlight = poolPingWindow(socket.value().enlargeReceiveBuffer(wantedReceiveBuffer));
    auto waiting = platform::waiter::make();
    if (!waiting.ok()) return waiting.error();
    if (auto error = waiting.value()->watch(socket.value())) return *error;

    instanceResolver resolve{pool};
    std::vector<result<peerAddress>> targets;
    targets.reserve(pool.size());
    // A failed lookup is passed on as a target, so it marks that instance alone and the others are
    // still pinged.
    for (std::size_t i = 0; i < pool.size(); ++i) targets.push_back(resolve(i));
    systemClock clock;
    poolPinger run(socket.value(), clock, std::move(targets), options);
    std::array<char, maxDataSize + 1> buffer;
    run.tick();
    // Ends once every instance answered or ran out of requests and timeouts.
    while (!run.done()) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(run.nextDeadline() - clock.monotonicNow());
        // The cast cuts off fractions, so 2.4 ms becomes 2 and the added millisecond makes it 3,
        // past the deadline. A deadline already behind gives 0, and a distant one at most a
        // second.
        wait = std::clamp(wait + std::chrono::milliseconds(1), std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
        if (waiting.value()->wait(wait) == platform::waiter::outcome::interrupted) {
            return failure{"interrupted", errorKind::interrupted};
        }
        waiting.value()->readablesTaken();
        // Bounded, so that sending goes on while answers pour in.
        for (int n = 0; n < 4096; ++n) {
            auto got = socket.value().tryReceive(buffer);
            if (!got.ok()) return got.error();
            if (!got.value()) break;
            run.handleDatagram({buffer.data(), got.value()->size}, got.value()->from);
        }
        // Comes after the reading, so that places freed by answers are filled at once.
        run.tick();
    }
    return run.results();
}

}  // namespace quon::client
