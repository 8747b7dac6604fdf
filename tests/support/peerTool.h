#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/serverProcess.h"

namespace quon::testing {

// The built quon-peer with these arguments, its streams piped; null (and the
// test failed) when it could not start.
inline std::unique_ptr<childProcess> peerTool(std::vector<std::string> args) {
    args.insert(args.begin(), peerBinary());
    auto child = childProcess::start(args);
    EXPECT_TRUE(child.ok()) << child.error().text;
    return child.ok() ? std::move(child.value()) : nullptr;
}

}  // namespace quon::testing
