// Shared set-up of the diagnostics tests: a temporary home folder (the
// per-user folder and its spool live there) and the online service played by
// a fake server on loopback. Nothing here reaches an address other than
// 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "telemetry/spool.h"
#include "util/json.h"

namespace telemetrytest {

using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using util::Json;

class TelemetryTest : public ::testing::Test {
 protected:
  TempDir home;
  FakeHttpServer service;
  ScopedEnv home_env{"HOME", home.path().string()};
  // The maintenance thread's start-up repair looks for AI clients' files there.
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv api_env{"TS_API_BASE_URL", service.url() + "/"};
  ScopedEnv cn_env{"TS_CN_API_BASE_URL", service.url()};
  ScopedEnv p1{"http_proxy", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"all_proxy", std::nullopt},
      p4{"HTTPS_PROXY", std::nullopt}, p5{"ALL_PROXY", std::nullopt}, p6{"no_proxy", std::nullopt},
      p7{"NO_PROXY", std::nullopt};

  std::filesystem::path spool() const { return home / ".tessorin/telemetry_spool.jsonl"; }
  std::vector<std::string> lines() const { return telemetry::read_spool_lines(spool()); }
  std::string spool_text() const {
    return std::filesystem::exists(spool()) ? testsupport::read_file(spool()) : std::string("<none>");
  }
  void write_spool(const std::vector<std::string>& ls) const {
    std::filesystem::create_directories(spool().parent_path());
    std::ofstream out(spool(), std::ios::binary | std::ios::trunc);
    for (const auto& l : ls) out << l << '\n';
  }
  // A spool line for event number `i` (a fixed time, so it reads the same on every call).
  static std::string line(int i) {
    auto e = telemetry::make_event("error", "test", "ev" + std::to_string(i), "", "m", Json::object());
    e.client_ts = "2024-01-01T00:00:00Z";
    return e.to_line();
  }
  // Waits until `pred` holds (up to 5 s).
  static bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  std::size_t uploads() const { return service.count(telemetry::kTelemetryPath); }
};

}  // namespace telemetrytest
