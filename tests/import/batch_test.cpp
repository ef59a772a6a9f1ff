// Batch import jobs through the real command table and the real engine:
// the start's checks, the events of a batch, cancel, halt and alerts.
#include <gtest/gtest.h>

#include "import/batch_rig.h"
#include "proc_util/io.h"
#include "sidecar/batch_import.h"
#include "sidecar/batch_start.h"

namespace {

using namespace importtest;

// OrderedJson keeps insertion order, so comparing this list checks the order of the keys as well
// as their names.
std::vector<std::string> keys_of(const util::OrderedJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(BatchImport, TwoTextFilesAreImportedAndReportedWithEveryKey) {
  BatchRig rig;
  const auto a = rig.e.write("借款说明.txt", "2021年4月1日，李四向被告借款人民币3,000元。\n");
  const auto b = rig.e.write("收据.txt", "今收到货款人民币8,000元整。\n");
  // One identifier has spaces around it and the other is nothing but spaces. The first must come
  // back untouched, while the second counts as not given and is replaced.
  auto started = rig.call("start_batch_import",
                          {{"req", {{"case_id", "c1"},
                                    {"items", {{{"pdf_path", a.string()}, {"item_id", " mine "}},
                                               {{"pdf_path", b.string()}, {"item_id", "  "}}}}}}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(keys_of(*started), (std::vector<std::string>{"job_id", "case_id", "items"}));
  const std::string job = (*started)["job_id"];
  // The prefix takes 4 characters and the generated part 10, which makes 14.
  EXPECT_TRUE(job.starts_with("job_") && job.size() == 14) << job;
  const auto& items = (*started)["items"];
  EXPECT_EQ(keys_of(items[0]), (std::vector<std::string>{"item_id", "pdf_path", "file_name"}));
  EXPECT_EQ(items[0]["item_id"], " mine ");
  EXPECT_EQ(items[0]["file_name"], "借款说明.txt");
  EXPECT_EQ(items[1]["pdf_path"], b.string());
  const std::string made = items[1]["item_id"];
  // The prefix holds the item's index, 1, and takes 7 characters; 6 generated ones make 13.
  EXPECT_TRUE(made.starts_with("item_1_") && made.size() == 13) << made;

  auto final = rig.wait_final(job);
  EXPECT_EQ(final["message"], "批量任务结束：成功 2 / 2 份，失败 0 份。");
  EXPECT_EQ(final["stage"], "batch_completed");
  EXPECT_EQ(final["event"], "batch_completed");
  // The final event belongs to no item: its index equals the total, one past the last item, its
  // identifier is empty and its page and token numbers are null.
  EXPECT_EQ(final["item_index"], 2);
  EXPECT_EQ(final["item_total"], 2);
  EXPECT_EQ(final["item_id"], "");
  EXPECT_TRUE(final["page"].is_null() && final["total_tokens"].is_null());
  // Because of this order, a caller that has seen the final event can rely on the job being gone,
  // and the cancel below answers false instead of failing.
  EXPECT_FALSE(rig.app().jobs->contains(job)) << "the job leaves the registry before its final event";
  EXPECT_EQ(rig.call("cancel_import_job", {{"jobId", job}}).value(), false);

  const std::vector<std::string> keys{"job_id", "case_id"};
  for (const auto& ev : rig.events(job)) {
    // Events of an item and of the whole batch share these 13 keys in this order; a value that
    // does not apply is written as null or empty, not left out.
    EXPECT_EQ(keys_of(ev), (std::vector<std::string>{"job_id", "item_id", "item_index", "item_total", "case_id",
                                                     "file_name", "stage", "event", "page", "total", "elapsed_ms",
                                                     "total_tokens", "message"}));
    EXPECT_EQ(ev["case_id"], "c1");
  }
  auto evs = rig.events(job);
  EXPECT_EQ(evs.front()["item_id"], " mine ");
  EXPECT_EQ(evs.front()["stage"], "starting");
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM raw_files WHERE case_id = 'c1'"), 2);
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM entities_events WHERE case_id = 'c1'"), 1);
}

TEST(BatchImport, StartChecksInOrderAndLeavesNothingRegistered) {
  BatchRig rig;
  const auto ok = rig.e.write("a.txt", "x");
  const auto gone1 = (rig.e.root() / "inbox" / "missing1.txt").string();
  const auto gone2 = (rig.e.root() / "inbox" / "missing2.txt").string();
  auto req = [](const std::string& c, std::vector<std::string> paths) {
    util::Json items = util::Json::array();
    for (const auto& p : paths) items.push_back({{"pdf_path", p}});
    return util::Json{{"req", {{"case_id", c}, {"items", items}}}};
  };
  // Each row has two faults and expects the message of the one found first: the empty queue before
  // the unknown case, the unknown case before the absent file, and the first absent file before
  // the second.
  struct Case {
    util::Json args;
    std::string message;
  } cases[] = {
      {req("nope", {}), "导入队列为空，请先选择 PDF 或扫描图像"},
      {req("nope", {gone1}), "案件不存在: nope"},
      {req("c1", {ok.string(), gone1, gone2}), "所选文件不存在: " + gone1},
  };
  for (const auto& c : cases) {
    auto a = rig.call("start_batch_import", c.args);
    ASSERT_FALSE(a) << util::dump_compact(c.args);
    EXPECT_EQ(a.error(), c.message);
  }
  // The start for a single file refuses an unknown case with the same text, here with a file that
  // does exist.
  auto pdf = rig.call("start_import_pdf", {{"req", {{"case_id", "nope"}, {"pdf_path", ok.string()}}}});
  EXPECT_EQ(pdf.error(), "案件不存在: nope");
  // The list is absent here, not empty, so the error has to name the key instead of giving the
  // text for an empty queue.
  auto bad = rig.call("start_batch_import", {{"req", {{"case_id", "c1"}}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("items"), std::string::npos) << bad.error();

  // A missing vision runner is reported before any missing file.
  fs::remove(rig.e.vision_runner());
  auto no_runner = rig.call("start_batch_import", req("c1", {gone1}));
  EXPECT_EQ(no_runner.error(), "未找到解析引擎脚本: " + rig.e.vision_runner().string());
  // One look at the end covers all the refused starts above: a job registered by any of them and
  // left behind would show up here.
  EXPECT_EQ(rig.app().jobs->size(), 0u);
}

TEST(BatchImport, ImageNeedsAnEndpointWhileOfficeAndAudioDoNot) {
  BatchRig rig;
  const auto doc = rig.e.write("a.docx", "x");
  // The mixed-case extension checks that audio is recognised whatever the case of its letters.
  const auto audio = rig.e.write("b.Flac", "x");
  const auto image = rig.e.write("c.png", "x");
  auto req = [](std::vector<fs::path> paths) {
    util::Json items = util::Json::array();
    for (const auto& p : paths) items.push_back({{"pdf_path", p.string()}});
    return util::Json{{"req", {{"case_id", "c1"}, {"items", items}}}};
  };
  // One picture among the three files is enough to refuse the whole start.
  auto with_image = rig.call("start_batch_import", req({doc, audio, image}));
  ASSERT_FALSE(with_image);
  // The case is "saas" by default and nobody is logged in: the resolver's
  // refusal, unchanged.
  EXPECT_EQ(with_image.error(), "尚未登录账号，请先点击左下角账号图标登录后再使用托管算力。");
  // Office and audio alone start (and fail on their own, not at the start).
  rig.script_office_runner();
  auto without = rig.call("start_batch_import", req({doc, audio}));
  ASSERT_TRUE(without) << without.error();
  // Waiting for the end keeps the job from still running when the rig is torn down.
  rig.wait_final((*without)["job_id"]);
}

TEST(BatchImport, CancelDuringTheSecondItemSkipsTheRest) {
  BatchRig rig;
  rig.script_office_runner();
  std::vector<fs::path> paths{rig.e.write("first.txt", "甲方：张三\n")};
  paths.push_back(rig.e.write("slow.txt", "x"));
  for (int i = 3; i <= 5; ++i) paths.push_back(rig.e.write("f" + std::to_string(i) + ".txt", "x"));
  const auto job = rig.start(paths);
  // Index 1 is slow.txt, which hangs once it has started. By then first.txt is done, so the
  // summary shows 1 success and 4 cancelled: slow.txt and f3 to f5.
  rig.wait_for(job, [](const util::OrderedJson& ev) { return ev["item_index"] == 1 && ev["stage"] == "transcribing"; });
  EXPECT_EQ(rig.call("cancel_import_job", {{"jobId", job}}).value(), true);
  // Repeating the cancel is allowed and answers true again. Once the job has ended, or for an
  // identifier that was never known, the answer is false, as the last two checks show.
  EXPECT_EQ(rig.call("cancel_import_job", {{"jobId", job}}).value(), true);
  auto final = rig.wait_final(job);
  EXPECT_EQ(final["stage"], "batch_cancelled");
  EXPECT_EQ(final["message"], "批量任务已中止：成功 1 份，失败 0 份，已取消 4 份。");
  // Index 1 is left out because slow.txt was stopped while running; the skip text belongs to items
  // that had not started.
  std::vector<std::string> skipped;
  for (const auto& ev : rig.events(job))
    if (ev["event"] == "item_cancelled" && ev["item_index"] > 1) skipped.push_back(ev["message"]);
  EXPECT_EQ(skipped, (std::vector<std::string>{"已跳过《f3.txt》（任务已取消）", "已跳过《f4.txt》（任务已取消）",
                                               "已跳过《f5.txt》（任务已取消）"}));
  EXPECT_EQ(rig.call("cancel_import_job", {{"jobId", job}}).value(), false);
  EXPECT_EQ(rig.call("cancel_import_job", {{"jobId", "job_unknown"}}).value(), false);
}

TEST(BatchImport, RefusedKeyHaltsTheRestAndNetworkFailureRaisesAnAlert) {
  BatchRig rig;
  rig.script_office_runner();
  // The order matters: net.txt fails but lets the batch go on, ok.txt gives the one success,
  // auth.txt brings the halt, and later.txt is there to be held back by it.
  const auto job = rig.start({rig.e.write("net.txt", "x"), rig.e.write("ok.txt", "甲方：张三\n"),
                              rig.e.write("auth.txt", "x"), rig.e.write("later.txt", "x")});
  auto final = rig.wait_final(job);
  auto evs = rig.events(job);
  // Points into evs, so evs must stay unchanged until the checks on the alert are done.
  const util::OrderedJson* alert = nullptr;
  std::vector<std::string> halted;
  for (const auto& ev : evs) {
    if (ev["stage"] == "error_alert") alert = &ev;
    if (ev["event"] == "batch_halted_auth") halted.push_back(ev["file_name"]);
  }
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ((*alert)["event"], "NETWORK_ERROR");
  // The alert speaks for the batch and not for one file, so it carries neither an item identifier
  // nor a file name.
  EXPECT_EQ((*alert)["item_id"], "");
  EXPECT_EQ((*alert)["file_name"], "");
  EXPECT_EQ((*alert)["item_index"], 0);
  // auth.txt is not in the list: it ran and failed under its own event, while this one marks items
  // held back afterwards.
  EXPECT_EQ(halted, (std::vector<std::string>{"later.txt"}));
  const std::string halt_text = final["message"];
  // A halt is not a cancel, so the batch still ends as completed; the halt shows in the message,
  // where 1/4 counts ok.txt alone.
  EXPECT_EQ(final["stage"], "batch_completed");
  EXPECT_TRUE(halt_text.ends_with("（本轮已完成 1/4 份）")) << halt_text;
  // The last event before the final one is that of later.txt. It wraps the same halt text without
  // the progress suffix, which is cut off where its bracket opens.
  EXPECT_EQ(evs[evs.size() - 2]["message"], "已暂停等待处理（" + halt_text.substr(0, halt_text.find("（本轮")) + "）");
}

TEST(BatchImport, ArchiveCountsAsOneItemUnderItsOwnName) {
  BatchRig rig;
  const fs::path zip = rig.e.root() / "inbox" / "bundle.zip";
  const fs::path empty = rig.e.root() / "inbox" / "empty.zip";
  fs::create_directories(zip.parent_path());
  // This archive has one readable text beside a program, while the next has only a program, so the
  // first succeeds with one page and the second fails.
  make_zip(zip, {{"docs/说明.txt", "2021年4月1日，李四向被告借款。"}, {"docs/tool.exe", "x"}});
  make_zip(empty, {{"tool.exe", "x"}});
  rig.use_local_endpoint();
  const auto job = rig.start({zip, empty});
  auto final = rig.wait_final(job);
  EXPECT_EQ(final["message"], "批量任务结束：成功 1 / 2 份，失败 1 份。");
  auto evs = rig.events(job);
  // The text inside the archive also reports under index 0, so the start of the message is what
  // singles out the archive's own completion.
  const auto done = std::ranges::find_if(evs, [](const auto& ev) { return ev["item_index"] == 0 && ev["stage"] == "completed"
                                                                             && ev["event"] == "item_completed"
                                                                             && ev["message"].template get<std::string>().starts_with("压缩包"); });
  ASSERT_NE(done, evs.end());
  EXPECT_EQ((*done)["message"], "压缩包《bundle.zip》解包并入库完成（共 1 页）");
  EXPECT_EQ((*done)["page"], 1);
  // Progress of the inner text is shown under the archive's name; the entry's own name must not
  // reach the front end in file_name.
  for (const auto& ev : evs)
    if (ev["item_index"] == 0) {
      EXPECT_EQ(ev["file_name"], "bundle.zip") << ev.dump();
    }
  EXPECT_EQ(evs.front()["event"], "unpacking_cloud_zip");
  const auto failed = std::ranges::find_if(evs, [](const auto& ev) { return ev["event"] == "zip_empty_or_failed"; });
  ASSERT_NE(failed, evs.end());
  EXPECT_EQ((*failed)["message"], "压缩包《empty.zip》内未发现可解析证据或解析未完成");
  // The case's staging folder is still there after the job has ended.
  EXPECT_TRUE(fs::exists(rig.e.root() / "out" / "vault" / "zip_staging" / "c1"));
  // The two programs leave no row, so the one file stored is the text from bundle.zip.
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM raw_files WHERE case_id = 'c1'"), 1);
}

TEST(BatchImport, SingleFileStartAndTheRunnerConfiguration) {
  BatchRig rig;
  rig.script_office_runner();
  // The cfg prefix makes the scripted runner save its standard input as cfg.txt.config and exit
  // with 9. The import therefore fails on purpose, and the saved input is what the rest of the
  // test examines.
  const auto file = rig.e.write("cfg.txt", "x");
  auto job = rig.call("start_import_pdf", {{"req", {{"case_id", "c1"}, {"pdf_path", file.string()}}}});
  ASSERT_TRUE(job) << job.error();
  // This command answers with the bare job identifier, whereas start_batch_import answers with an
  // object.
  ASSERT_TRUE(job->is_string());
  auto final = rig.wait_final(job->get<std::string>());
  EXPECT_EQ(final["message"], "批量任务结束：成功 0 / 1 份，失败 1 份。");
  // The request gave no item identifier, so one is made from index 0.
  EXPECT_TRUE(rig.events(job->get<std::string>()).front()["item_id"].get<std::string>().starts_with("item_0_"));

  const std::string text = testsupport::read_file(file.string() + ".config");
  auto config = util::Json::parse(text);
  EXPECT_EQ(util::dump_compact(config), text) << "compact, keys in ascending order";
  // Expected values come from the live settings and the database, so a change of defaults does not
  // break the test.
  const auto settings = rig.app().get_settings();
  EXPECT_EQ(config["case_id"], "c1");
  EXPECT_EQ(config["vlm"]["model"], settings.model) << "no endpoint resolved: the settings' own";
  EXPECT_EQ(config["options"]["thinking"], "disabled");
  EXPECT_EQ(config["options"]["dpi"], settings.dpi);
  EXPECT_EQ(config["asr"]["model"], settings.asr_model);
  EXPECT_EQ(config["security_level"], rig.e.text("SELECT security_level FROM cases WHERE id = 'c1'"));
}

TEST(BatchImport, DiagnosticsOfFailuresAndTheSummaryAreSpooledUnlessTheCaseIsLocal) {
  BatchRig rig;
  rig.script_office_runner();
  auto job = rig.start({rig.e.write("net.txt", "x"), rig.e.write("ok.txt", "甲方：张三\n")});
  rig.wait_final(job);
  auto spool = rig.spooled();
  // One line is for the failure of net.txt and one for the summary; the success of ok.txt adds
  // none of its own.
  ASSERT_EQ(spool.size(), 2u);
  EXPECT_EQ(spool[0]["event_name"], "transcribe_failed");
  EXPECT_EQ(spool[0]["error_code"], "NETWORK_ERROR");
  EXPECT_EQ(spool[0]["file_ext"], "txt");
  EXPECT_EQ(spool[0]["detail_json"], (util::Json{{"resume_enabled", true}}));
  EXPECT_EQ(spool[1]["event_name"], "transcribe_batch_summary");
  EXPECT_EQ(spool[1]["severity"], "warn");
  // The single page comes from ok.txt, since net.txt failed before giving any.
  EXPECT_EQ(spool[1]["message"], "Batch finished: ok=1/2, failed=1, pages=1, mod_ocr=0");
  EXPECT_EQ(spool[1]["detail_json"]["succeeded_count"], 1);

  // A batch whose only item was cancelled records nothing; neither does a
  // local-only case.
  auto cancelled = rig.start({rig.e.write("slow.txt", "x")});
  // The item has to be running when the cancel comes, so that it is a started item that ends as
  // cancelled.
  rig.wait_for(cancelled, [](const util::OrderedJson& ev) { return ev["stage"] == "transcribing"; });
  rig.call("cancel_import_job", {{"jobId", cancelled}});
  rig.wait_final(cancelled);
  rig.e.exec("UPDATE cases SET security_level = 'local_only' WHERE id = 'c1'");
  rig.wait_final(rig.start({rig.e.write("net2.txt", "x")}));
  // Still the 2 lines of the first batch. net2.txt fails in the same way as net.txt, which was
  // recorded, so the case's level alone makes the difference.
  EXPECT_EQ(rig.spooled().size(), 2u);
}

TEST(BatchImport, ProgressEventWritesNullNumbers) {
  // Only page is set, so the other numbers show how an unset value is written. Unset ones still
  // count towards the 13 keys.
  sidecar::ImportProgressEvent ev;
  ev.page = 3;
  auto j = ev.to_json();
  EXPECT_EQ(j["page"], 3);
  EXPECT_TRUE(j["total"].is_null());
  EXPECT_EQ(j.size(), 13u);
}

TEST(BatchImport, ComputeModeAndStagingFolder) {
  EXPECT_EQ(sidecar::compute_mode_for("saas"), "saas");
  EXPECT_EQ(sidecar::compute_mode_for("ollama"), "local");
  // The provider is compared with regard to case: a capital letter is enough to leave the local
  // mode.
  EXPECT_EQ(sidecar::compute_mode_for("Ollama"), "byok");
  const fs::path root = "/r";
  const fs::path base = root / "out" / "vault" / "zip_staging";
  EXPECT_EQ(sidecar::zip_staging_folder_for_case(root, std::string("c1")), base / "c1");
  // An identifier that is absent, empty or could lead out of the folder falls back to _manual.
  // Joined as it stands, ../x would give /r/out/vault/x, outside zip_staging.
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>(".."),
                                         std::optional<std::string>("../x"), std::optional<std::string>("")})
    EXPECT_EQ(sidecar::zip_staging_folder_for_case(root, bad), base / "_manual");
}

}  // namespace
