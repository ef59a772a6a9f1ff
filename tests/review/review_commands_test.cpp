/*
 * Runs the pending-verification and anomaly commands against throwaway vaults and checks their
 * answers. The first two tests call Commands directly and compare the answer text, errors
 * included. The first gives it a database path that cannot be opened, the second a vault with a
 * table dropped. The last test sends one batch through the headless driver and reads the answers
 * back by command name. Its order matters, because each list_cases answer shows the counters left
 * by the updates before it.
 */
#include <gtest/gtest.h>

#include "db/vault.h"
#include "review/review_fixture.h"
#include "support/headless_driver.h"

namespace {

using namespace reviewtest;

TEST(ReviewVerdicts, StatusIsCheckedExactlyBeforeTheDatabaseIsOpened) {
  testsupport::TempDir dir;
  dir.write("blocker", "a file where the vault's folder would go");
  // Opening this path fails: its folder cannot be created.
  Commands cmd(dir.path(), dir / "blocker" / "vault" / "tessorin.db");
  struct Case { const char* command; const char* status; std::string want; };
  // The status is echoed untrimmed, so " confirmed" gives two spaces after the colon. The last two
  // rows hold accepted statuses. They alone get as far as opening the database, which shows that
  // the rejected ones never did.
  const Case cases[] = {
      {"update_pending_verification", "Confirmed", "非法复核状态: Confirmed"},
      {"update_pending_verification", " confirmed", "非法复核状态:  confirmed"},
      {"update_pending_verification", "confirmed ", "非法复核状态: confirmed "},
      {"update_pending_verification", "dismissed", "非法复核状态: dismissed"},
      {"update_pending_verification", "", "非法复核状态: "},
      {"update_anomaly", "Open", "非法异常项状态: Open"},
      {"update_anomaly", " open", "非法异常项状态:  open"},
      {"update_anomaly", "ignored", "非法异常项状态: ignored"},
      {"update_pending_verification", "confirmed", "创建数据库目录失败: "},
      {"update_anomaly", "open", "创建数据库目录失败: "},
  };
  for (const auto& c : cases) {
    auto got = text_of(cmd.call(c.command, {{"id", "x1"}, {"status", c.status}, {"lawyerNote", "n"}}));
    // Only the prefix is compared, because the folder error goes on with a reason after the colon.
    EXPECT_TRUE(got.starts_with(c.want)) << c.command << " '" << c.status << "': " << got;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "blocker" / "vault"));
}

TEST(ReviewVerdicts, UpdateAnomalyDoesNotAssureTheSchemaButTheListingDoes) {
  ReviewVault v;
  v.add_case("c1");
  v.exec("DROP TABLE case_anomalies");
  // The set remembers which databases already have their schema ensured in this process. Without
  // this erase the listing would skip that step and the dropped table would stay missing. The
  // entry is the canonical path, which can be computed only because the file already exists.
  db::ensured_db_paths_set().lock()->erase(std::filesystem::canonical(v.db()).native());
  Commands cmd(v.root(), v.db());
  // This must come before the listing, which puts the table back.
  EXPECT_EQ(text_of(cmd.call("update_anomaly", {{"id", "a1"}, {"status", "open"}})),
            "no such table: case_anomalies");
  EXPECT_EQ(text_of(cmd.call("list_anomalies", {{"caseId", "c1"}})), "[]");
  // The same call now finds the table but no row a1, so the error changes from the missing table
  // to the missing item.
  EXPECT_EQ(text_of(cmd.call("update_anomaly", {{"id", "a1"}, {"status", "open"}})), "异常项不存在: a1");
}

// Keys come out in the object's own order, so comparing two results checks the order of the keys
// as well as their names.
std::vector<std::string> keys_of(const util::OrderedJson& object) {
  std::vector<std::string> out;
  for (const auto& [k, _] : object.items()) out.push_back(k);
  return out;
}

TEST(ReviewCommands, HeadlessAnswersInKeyOrderAndCaseCountersFollowTheVerdicts) {
  ReviewVault v;
  v.add_case("c1");
  v.add_pending("c1", {"v1"});
  // The empty braces leave document, page and block unset to reach the category. v2 thus counts as
  // pending but not as low confidence.
  v.add_pending("c1", {"v2", {}, {}, {}, "stamp_overlap"});
  v.add_anomaly("c1", {"a1"});
  v.add_anomaly("c1", {"a2", "open", "high"});
  auto call = [](const std::string& cmd, Json args) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; };
  auto run = testsupport::run_headless(v.root(), {
      call("list_cases", Json::object()),
      call("list_pending_verifications", {{"caseId", "c1"}}),
      call("update_pending_verification", {{"id", "v1"}, {"status", "confirmed"}, {"lawyerNote", "核对无误"}}),
      call("list_cases", Json::object()),
      call("list_anomalies", {{"caseId", "c1"}, {"severity", "all"}}),
      call("update_anomaly", {{"id", "a2"}, {"status", "dismissed"}}),
      call("list_cases", Json::object()),
      call("update_pending_verification", {{"id", "v1"}, {"status", "pending"}}),
      call("list_cases", Json::object()),
  });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

  auto cases = run.answers("list_cases");
  ASSERT_EQ(cases.size(), 4u) << run.stdout_text;
  // Reads the three counters of the first case in the i-th list_cases answer.
  auto counters = [&](std::size_t i) {
    const auto& c = cases[i]["answer"][0];
    return std::vector<std::int64_t>{c["pending_count"].get<std::int64_t>(),
                                     c["low_confidence_pending_count"].get<std::int64_t>(),
                                     c["anomaly_count"].get<std::int64_t>()};
  };
  // At the start v1 and v2 are pending, only v1 is low confidence, and a1 and a2 are open: 2, 1,
  // 2. Confirming v1 gives 1, 0, 2, dismissing a2 gives 1, 0, 1, and setting v1 back to pending
  // gives 2, 1, 1.
  EXPECT_EQ(counters(0), (std::vector<std::int64_t>{2, 1, 2}));
  EXPECT_EQ(counters(1), (std::vector<std::int64_t>{1, 0, 2}));
  EXPECT_EQ(counters(2), (std::vector<std::int64_t>{1, 0, 1}));
  EXPECT_EQ(counters(3), (std::vector<std::int64_t>{2, 1, 1}));

  auto pending = run.answers_in_written_order("list_pending_verifications");
  ASSERT_EQ(pending.size(), 1u);
  // Comparing the whole text fixes the key order and shows that unset links are null while
  // block_excerpt is an empty string.
  EXPECT_EQ(util::dump_compact(pending[0]["answer"][0]),
            R"({"id":"v1","case_id":"c1","doc_id":null,"doc_title":null,"page_id":null,"seq_page_num":null,)"
            R"("printed_page_label":null,"overprint_num":null,"image_rel_path":null,"block_id":null,)"
            R"("section_key":null,"item_category":"low_confidence","prompt_message":"请核对 v1","status":"pending",)"
            R"("lawyer_note":null,"verified_at":null,"block_excerpt":""})");

  auto updated = run.answers_in_written_order("update_pending_verification");
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(keys_of(updated[0]["answer"]), keys_of(pending[0]["answer"][0]));
  EXPECT_EQ(updated[0]["answer"]["lawyer_note"], "核对无误");
  EXPECT_TRUE(updated[0]["answer"]["verified_at"].is_string());
  // The second update went back to pending without a lawyerNote, and both the earlier note and the
  // time of the verdict are gone.
  EXPECT_TRUE(updated[1]["answer"]["lawyer_note"].is_null());
  EXPECT_TRUE(updated[1]["answer"]["verified_at"].is_null());

  auto anomalies = run.answers_in_written_order("list_anomalies");
  ASSERT_EQ(anomalies.size(), 1u);
  ASSERT_EQ(anomalies[0]["answer"].size(), 2u);
  // a1 was inserted first, so insertion order would put it in front.
  EXPECT_EQ(anomalies[0]["answer"][0]["id"], "a2") << "high before medium";
  const std::vector<std::string> anomaly_keys = {"id", "case_id", "anomaly_type", "severity", "title", "description",
                                                 "evidence_refs", "detection_mode", "status", "lawyer_note",
                                                 "created_at", "updated_at"};
  EXPECT_EQ(keys_of(anomalies[0]["answer"][0]), anomaly_keys);
  auto decided = run.answers_in_written_order("update_anomaly");
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(keys_of(decided[0]["answer"]), anomaly_keys);
  EXPECT_EQ(decided[0]["answer"]["status"], "dismissed");
  EXPECT_TRUE(decided[0]["answer"]["lawyer_note"].is_null());
}

}  // namespace
