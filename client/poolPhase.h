#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon/peer.h"
#include "quon/peerSession.h"
#include "quon/relayPool.h"
#include "quon/result.h"

namespace quon::client {

class instanceResolver;
class poolHosting;

// A peer's phase before its session has an instance of a pool: a host
// looks for an instance that issues a code (poolHosting), a guest takes the
// instance its share code names. Either way it ends with the instance the
// connected session runs on, or with the failure that ends the peer. No I/O
// and no clock of its own: the peer drives it with its one clock and sends
// from its first socket what takeOutgoing() hands back.
class poolPhase {
public:
    using timePoint = std::chrono::steady_clock::time_point;

    // The instance chosen, with what the session on it needs.
    struct chosenInstance {
        std::size_t instance = 0;
        peerAddress server;
        std::string instanceCode;        // leads the share code
        std::optional<std::string> code;  // a host's: what the instance issued
    };

    poolPhase(relayPool pool, poolOptions options);
    ~poolPhase();

    // Host: starts looking, once.
    void startHosting(timePoint now);
    // Guest: the instance the share code names, and the rest of the code for its session.
    struct joinTarget {
        chosenInstance where;
        std::string code;
    };
    result<joinTarget> join(std::string_view shareCode);

    bool hosting() const { return looking != nullptr; }
    bool started() const { return looking || chosen || failed; }
    void handleDatagram(std::string_view bytes, const peerAddress& from, timePoint now);
    void service(timePoint now);
    timePoint dueAt() const;
    std::vector<outgoingDatagram> takeOutgoing();
    bool hearsNothing(timePoint now) const;

    // Once, when the hosting has ended: the instance found; a failure stays in failure().
    std::optional<chosenInstance> takeFound();
    const std::optional<quon::failure>& failure() const { return failed; }
    // True once, when the hosting has ended without an instance.
    bool takeFailureNews() {
        bool news = failed && !failureTold;
        failureTold = failureTold || news;
        return news;
    }
    std::optional<std::size_t> instance() const { return chosen; }
    const poolHostingStats& lastHosting() const { return stats; }

private:
    void finishIfDone();

    relayPool pool;
    poolOptions choice;
    std::unique_ptr<instanceResolver> resolver;
    std::unique_ptr<poolHosting> looking;  // while it looks for an instance
    std::optional<quon::failure> failed;   // hosting found none
    bool failureTold = false;
    std::optional<chosenInstance> found;
    std::optional<std::size_t> chosen;
    poolHostingStats stats;
    std::vector<outgoingDatagram> leftover;  // queued by the hosting before it ended
};

}  // namespace quon::client
