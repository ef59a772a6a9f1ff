// Test support: a fixture with a PulseAudio daemon of its own (a test whose
// daemon cannot start fails), this process's libpulse clients and the
// children it starts pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/pulse_daemon.h"

namespace testsupport {

class PulseDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = PulseDaemon::start();
    ASSERT_TRUE(d) << d.error();
    daemon_ = std::move(*d);
    env_ = std::make_unique<PulseDaemon::ClientEnv>(*daemon_);
  }

  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<PulseDaemon::ClientEnv> env_;
};

}  // namespace testsupport
