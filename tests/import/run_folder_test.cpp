// Choosing the run folder of an imported file.
#include <gtest/gtest.h>

#include "db/files.h"
#include "sidecar/batch_context.h"
#include "sidecar/run_folder.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using sidecar::choose_run_folder;

// Each instance has a temporary directory of its own, so folders from one scenario cannot affect
// another. `dir` must stay declared before `runs`, which is built from its path.
struct Runs {
  testsupport::TempDir dir;
  fs::path runs = dir.path() / "runs";
  fs::path file(const std::string& rel, const std::string& content) { return dir.write("src/" + rel, content); }
  // A run folder as a runner leaves it: the record of its input, and blocks when finished.
  void record(const std::string& folder, const fs::path& input, bool finished) {
    // The input path in this record is what ties a folder to its file. The status can be any text
    // here; the cases below turn on the path and on whether blocks.jsonl exists.
    dir.write("runs/" + folder + "/qa_report.json",
              util::Json{{"run_config", {{"input", input.string()}}}, {"status", "x"}}.dump());
    if (finished) dir.write("runs/" + folder + "/blocks.jsonl", "{}\n");
  }
  // The name expected when the bare stem belongs to another file: the stem, an underscore and the
  // first 8 hex digits of the content's SHA-256.
  std::string hashed(const fs::path& f) { return "report_" + db::sha256_file_hex(f)->substr(0, 8); }
};

TEST(RunFolder, FinishedFoldersAreReusedOnlyByTheirOwnFile) {
  Runs r;
  auto a = r.file("a/report.pdf", "A");
  auto b = r.file("b/report.pdf", "B");
  EXPECT_EQ(choose_run_folder(r.runs, "report", a), r.runs / "report") << "first import: the bare stem";
  r.record("report", a, true);
  // The same file written differently still matches after canonicalisation.
  EXPECT_EQ(choose_run_folder(r.runs, "report", r.dir.path() / "src/b/../a/report.pdf"), r.runs / "report");
  EXPECT_EQ(choose_run_folder(r.runs, "report", b), r.runs / r.hashed(b));
  // Nothing was recorded in the hashed folder between the two calls, so the name follows from the
  // content alone and not from a counter or from what is on disk.
  EXPECT_EQ(choose_run_folder(r.runs, "report", b), r.runs / r.hashed(b)) << "the same folder every time";
}

// An interrupted run is resumed only for its own input: another file of the
// same stem must not pick up its cached pages.
TEST(RunFolder, InterruptedFolderIsResumedOnlyForTheSameInput) {
  Runs r;
  auto a = r.file("a/report.pdf", "A");
  auto b = r.file("b/report.pdf", "B");
  r.record("report", a, false);
  EXPECT_EQ(choose_run_folder(r.runs, "report", a), r.runs / "report");
  EXPECT_EQ(choose_run_folder(r.runs, "report", b), r.runs / r.hashed(b));

  Runs empty;
  fs::create_directories(empty.runs / "report");
  EXPECT_EQ(choose_run_folder(empty.runs, "report", b), empty.runs / "report") << "an empty folder is free";

  // A cached page without a qa_report.json could belong to any file of that stem, so the folder is
  // passed over, unlike the empty one above.
  Runs unknown;  // something in it, but no record of whose it is
  unknown.dir.write("runs/report/pages/page_0001.json", "{}");
  auto c = unknown.file("c/report.pdf", "C");
  EXPECT_EQ(choose_run_folder(unknown.runs, "report", c), unknown.runs / unknown.hashed(c));
}

TEST(RunFolder, UnreadableRecordOrSourceFallsThrough) {
  Runs r;
  auto a = r.file("a/report.pdf", "A");
  // The blocks make the folder look finished, but a record that does not parse names no owner, so
  // even this file gets the hashed name.
  r.dir.write("runs/report/blocks.jsonl", "{}\n");
  r.dir.write("runs/report/qa_report.json", "{not json");
  EXPECT_EQ(choose_run_folder(r.runs, "report", a), r.runs / r.hashed(a));
  // A source that cannot be hashed gets a new random name each time.
  auto missing = r.dir.path() / "src/gone/report.pdf";
  // There is no content to derive a name from. Two calls give two names, each "report_" plus 8
  // characters, so 15 in all.
  auto first = choose_run_folder(r.runs, "report", missing);
  auto second = choose_run_folder(r.runs, "report", missing);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.filename().string().starts_with("report_"));
  EXPECT_EQ(first.filename().string().size(), std::string("report_").size() + 8);
}

TEST(RunFolder, TruncatedRecordAtEveryByte) {
  Runs r;
  auto a = r.file("a/report.pdf", "A");
  const std::string full = util::Json{{"run_config", {{"input", a.string()}}}}.dump();
  r.dir.write("runs/report/blocks.jsonl", "{}\n");
  // Starts with an empty record and ends with the complete one. Every shorter prefix lacks the
  // closing brace and cannot parse, so only n == full.size() may reuse the bare folder; the rest
  // must fall back to the hash without failing.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    r.dir.write("runs/report/qa_report.json", full.substr(0, n));
    auto chosen = choose_run_folder(r.runs, "report", a);
    EXPECT_EQ(chosen, n == full.size() ? r.runs / "report" : r.runs / r.hashed(a)) << n;
  }
}

TEST(RunFolder, CaseFolderAndStemsNeverLeaveTheRunsFolder) {
  // The runs folder lies beside the vault file. A bare "t.db" has no parent directory, so the root
  // given as second argument takes its place.
  EXPECT_EQ(sidecar::case_runs_folder("/v/out/vault/t.db", "/root", "c1"), fs::path("/v/out/vault/runs/c1"));
  EXPECT_EQ(sidecar::case_runs_folder("t.db", "/root", "c1"), fs::path("/root/runs/c1"));
  // An empty stem, a dot name or one with a separator would point at the runs folder itself or
  // outside it, so the fixed name "evidence" is used instead.
  for (const char* stem : {"", ".", "..", "../x"})
    EXPECT_EQ(choose_run_folder("/v/runs/c1", stem, "/nowhere/x.pdf"), fs::path("/v/runs/c1/evidence")) << stem;
  for (const char* id : {"", ".", "..", "../x", "a/b"}) {
    // An unusable case id still gives a folder directly under runs, with a "case_" name in place
    // of the id.
    auto f = sidecar::case_runs_folder("/v/t.db", "/root", id);
    EXPECT_EQ(f.parent_path(), fs::path("/v/runs")) << id;
    EXPECT_TRUE(f.filename().string().starts_with("case_")) << id;
  }
  struct Case {
    const char* path;
    const char* name;
    const char* stem;
  };
  // A trailing slash is ignored, so "/a/b/" gives b. Only the last extension is cut, so
  // bundle.tar.gz has the stem bundle.tar. A path without a usable last part, or with bytes that
  // are not UTF-8, becomes evidence.pdf.
  const Case cases[] = {{"/a/合同.pdf", "合同.pdf", "合同"},     {"/a/b/", "b", "b"},
                        {"/", "evidence.pdf", "evidence"},      {"/a/..", "evidence.pdf", "evidence"},
                        {"/a/.", "evidence.pdf", "evidence"},   {"/a/bundle.tar.gz", "bundle.tar.gz", "bundle.tar"},
                        {"/a/\xff\xfe.pdf", "evidence.pdf", "evidence"}, {"/a/README", "README", "README"}};
  for (const auto& c : cases) {
    EXPECT_EQ(sidecar::work_item_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(sidecar::work_item_file_stem(c.path), c.stem) << c.path;
  }
}

}  // namespace
