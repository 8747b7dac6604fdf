#pragma once

// The process-level tests of the server run against quon-relay and against
// one port of a quon-relay-ports process (with io_uring where it works, and
// with epoll): one fixture, one launcher per kind.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/serverProcess.h"

namespace quon::testing {

inline const auto everyServerKind =
    ::testing::Values(serverKind::relay, serverKind::ports, serverKind::portsEpoll);

inline std::string serverKindName(const ::testing::TestParamInfo<serverKind>& info) { return kindName(info.param); }

}  // namespace quon::testing
