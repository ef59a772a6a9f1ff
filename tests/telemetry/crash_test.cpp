/*
 * Crashes a helper process in chosen ways and reads the record it leaves in the spool. The helper
 * gets the fixture's temporary home as HOME, so parent and child work on the same spool file:
 * tests can fill or remove it beforehand and inspect it after the child has died. The last test
 * calls the line formatter directly, without a child.
 */
#include <sys/stat.h>

#include <csignal>
#include <regex>

#include "proc_util/io.h"
#include "proc_util/process.h"
#include "telemetry/crash_recorder.h"
#include "telemetry_fixture.h"

namespace {

using namespace telemetrytest;

// Runs the crash helper with HOME in the test's temporary folder.
struct ChildRun {
  proc_util::ExitStatus status;
  std::string err;
};

class CrashTest : public TelemetryTest {
 protected:
  ChildRun crash(const std::string& mode) {
    // Without the variable, the helper is looked up in the current folder.
    const char* build = std::getenv("TESSORIN_BUILD_DIR");
    std::filesystem::path dir = build != nullptr ? build : ".";
    proc_util::Command cmd((dir / "telemetry_crash_child").string());
    cmd.arg(mode);
    cmd.env("HOME", home.path().string());
    cmd.in = proc_util::Stdio::Null;
    cmd.out = cmd.err = proc_util::Stdio::Pipe;
    auto child = proc_util::spawn(cmd);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    // A failed start or collect has already been reported by EXPECT; the empty result only lets
    // the caller go on.
    if (!child) return {};
    auto out = proc_util::collect(*child, "");
    EXPECT_TRUE(out);
    if (!out) return {};
    return {out->status, out->err};
  }
};

// One row of the fault table. location must match in full as a regex, while payload and report are
// searched for as plain substrings, so an empty report accepts any error output.
struct CrashCase {
  std::string mode;
  int signal;
  std::string location;  // regex
  std::string payload;
  std::string thread;
  std::string report;  // what the previous handler still prints
};

TEST_F(CrashTest, EachFatalFaultLeavesExactlyOneCrashRecord) {
  const CrashCase cases[] = {
      {"abort", SIGABRT, "<signal SIGABRT>", "unknown panic payload", "main", ""},
      {"null", SIGSEGV, "<signal SIGSEGV>", "unknown panic payload", "main", ""},
      {"throw", SIGABRT, "<uncaught std::out_of_range>", "vector::_M_range_check", "main",
       "terminate called after throwing an instance of 'std::out_of_range'"},
      {"throw-int", SIGABRT, "<uncaught int>", "unknown panic payload", "main",
       "terminate called after throwing an instance of 'int'"},
      {"fail-fast", SIGABRT, R"(tests/telemetry/crash_child/crash_child\.cpp:\d+:\d+)", "vault index out of step", "main",
       "fatal: vault index out of step at "},
      {"named-thread", SIGABRT, "<uncaught std::logic_error>", "stage table empty", "ts-import", "stage table empty"},
      {"unnamed-thread", SIGABRT, "<uncaught std::logic_error>", "stage table empty", "unnamed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Removes the previous row's record, so the single line expected below belongs to this fault.
    std::filesystem::remove(spool());
    ChildRun run = crash(c.mode);
    // The child must still die of the signal: recording a fault may not turn it into a normal
    // exit.
    EXPECT_EQ(run.status.signal, c.signal) << run.err;
    EXPECT_NE(run.err.find(c.report), std::string::npos) << run.err;
    auto got = lines();
    ASSERT_EQ(got.size(), 1u) << spool_text();
    Json e = Json::parse(got[0]);
    EXPECT_EQ(e["severity"], "fatal");
    EXPECT_EQ(e["category"], "crash");
    EXPECT_EQ(e["event_name"], "internal_fault");
    EXPECT_EQ(e["error_code"], "INTERNAL_FAULT");
    EXPECT_EQ(e["file_ext"], "");
    EXPECT_TRUE(e["page_count"].is_null());
    const std::string location = e["detail_json"]["location"];
    EXPECT_TRUE(std::regex_match(location, std::regex(c.location))) << location;
    EXPECT_EQ(e["detail_json"]["thread"], c.thread);
    const std::string message = e["message"];
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(message.rfind("internal fault at " + location + ": ", 0), 0u) << message;
    // Faults that carry no text, such as a signal or a thrown int, use the payload "unknown panic
    // payload".
    EXPECT_NE(message.find(c.payload), std::string::npos) << message;
    EXPECT_TRUE(std::regex_match(e["client_ts"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  }
}

TEST_F(CrashTest, FaultTextIsCleanedAndTheSpoolLimitHolds) {
  std::vector<std::string> full;
  for (int i = 0; i < 200; ++i) full.push_back(line(i));
  write_spool(full);
  crash("throw-secret");
  auto got = lines();
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front(), line(1));
  const std::string message = Json::parse(got.back())["message"];
  EXPECT_NE(message.find("Bearer [REDACTED] for <LOCAL_PATH.pdf>"), std::string::npos) << message;
  // The start of the token must be gone as well, not just its tail.
  EXPECT_EQ(message.find("abcdefghij"), std::string::npos);
}

// The per-user folder and the spool hold diagnostics of the user's cases:
// owner-only whatever the umask, for the ordinary writer and the crash
// recorder alike, also when an older version left them wider.
TEST_F(CrashTest, SpoolAndItsFolderAreOwnerOnlyWhateverTheUmask) {
  // With a mask of 0 the system removes no permission bits, so the modes seen are those the code
  // asked for. The child inherits the mask, and the destructor restores it even when an assertion
  // ends the test early.
  struct UmaskGuard {
    mode_t old = ::umask(0);
    ~UmaskGuard() { ::umask(old); }
  } open_umask;
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st{};
    // A missing path gives -1, which equals no expected mode.
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  const auto folder = spool().parent_path();
  std::filesystem::remove_all(folder);
  telemetry::enqueue_diagnostic_event(true, std::nullopt, telemetry::make_event("error", "t", "e", "", "m", {}));
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(mode_of(spool()), 0600);

  ::chmod(folder.c_str(), 0755);
  ::chmod(spool().c_str(), 0644);
  // Writing to an existing spool must narrow both modes again, not only set them on creation.
  telemetry::enqueue_diagnostic_event(true, std::nullopt, telemetry::make_event("error", "t", "e", "", "m", {}));
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(mode_of(spool()), 0600);

  std::filesystem::remove_all(folder);
  crash("abort");  // no spool yet: appended in place
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(mode_of(spool()), 0600);
  crash("abort");  // rewritten beside the spool and renamed over it
  EXPECT_EQ(mode_of(spool()), 0600);
  // The rewrite kept the first crash's record beside the second.
  EXPECT_EQ(lines().size(), 2u);
}

// The signal formatter fills a caller's buffer, while the common path builds an event and
// serializes it. Their output must match byte for byte, so a change to the fields or their order
// in one needs the same change in the other.
TEST(CrashLine, SignalFormIsTheRecordOfTheCommonPath) {
  auto e = telemetry::make_crash_event("<signal SIGSEGV>", std::nullopt, "ts-court-mic");
  // Both sides need the same time for the comparison.
  e.client_ts = "2024-01-02T03:04:05Z";
  char buf[2048];
  std::size_t n = telemetry::format_signal_crash_line(SIGSEGV, "ts-court-mic", "2024-01-02T03:04:05Z", buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), e.to_line());
  // Names are kept to printable ASCII without JSON specials; a short buffer writes nothing usable.
  n = telemetry::format_signal_crash_line(SIGBUS, "a\"b\\c\x01", "t", buf, sizeof buf);
  EXPECT_EQ(Json::parse(std::string(buf, n))["detail_json"]["thread"], "a?b?c?");
  // 40 bytes cannot hold the record, so the result is 0 and not the length of a cut line.
  EXPECT_EQ(telemetry::format_signal_crash_line(SIGBUS, "x", "t", buf, 40), 0u);
}

}  // namespace
