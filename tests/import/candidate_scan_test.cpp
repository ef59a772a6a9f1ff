// The import candidate scan through the command, over real folders, a real
// vault and the real engine's archive unpack.
#include <gtest/gtest.h>

#include "import/batch_rig.h"
#include "proc_util/io.h"
#include "util/crypto.h"

namespace {

using namespace importtest;

class Scan : public ::testing::Test {
 protected:
  // A failed call is recorded as a test failure and answered with an empty array, so the caller's
  // own checks still run. Without a value for case_id the caseId key is left out altogether.
  util::Json scan(const std::vector<fs::path>& paths, std::optional<std::string> case_id = "c1") {
    util::Json list = util::Json::array();
    for (const auto& p : paths) list.push_back(p.string());
    util::Json args = {{"paths", list}};
    if (case_id) args["caseId"] = *case_id;
    auto r = rig.call("scan_import_paths", args);
    EXPECT_TRUE(r) << r.error();
    return r ? util::Json(*r) : util::Json::array();
  }
  // The paths of the candidates, relative to the inbox.
  std::vector<std::string> rel(const util::Json& list) {
    // lexically_relative works on the text alone and follows no links, so it gives short names
    // only while the command answers with the same canonical prefix that inbox has.
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(fs::path(c["path"].get<std::string>()).lexically_relative(inbox).string());
    return out;
  }
  BatchRig rig;
  // Built from rig, so it must stay declared after it. Only the root is resolved, because the
  // inbox folder may not exist yet.
  fs::path inbox = fs::canonical(rig.e.root()) / "inbox";
};

TEST_F(Scan, FolderWalkLeavesOutGeneratedFilesAndEndsOnLinkLoops) {
  auto& e = rig.e;
  e.write("a.pdf", "pdf a");
  e.write("README.md", "readme");
  e.write("x.pdf", "x");
  e.write("x_转录.md", "transcript");
  e.write("work/w.pdf", "w");
  e.write("97_交付/05_out/z.pdf", "z");
  e.write("97_交付/keep.txt", "keep");
  e.write(".hidden.txt", "h");
  e.write("tool.exe", "t");
  e.write("归位报告_1.md", "r");
  e.write("out/exported.pdf", "exported");
  // The digest given here matches no file, so it is the name exported.pdf that keeps the export
  // out.
  e.write("out/.tessorin-manifest.json", R"({"exports": {"exported.pdf": {"sha256": " ABC "}}})");
  // Equal bytes give one candidate, the first by path. The two empty files below both stay, since
  // without a digest they cannot be told to be duplicates.
  e.write("dup1.txt", "same");
  e.write("dup2.txt", "same");
  e.write("empty1.txt", "");
  e.write("empty2.txt", "");
  fs::create_directory_symlink(inbox, inbox / "out" / "loop");
  fs::create_directory_symlink(inbox, inbox / "out" / "loop2");

  auto list = scan({inbox});
  // x.pdf is missing because its transcript x_转录.md lies beside it.
  EXPECT_EQ(rel(list), (std::vector<std::string>{"97_交付/keep.txt", "a.pdf", "dup1.txt", "empty1.txt",
                                                 "empty2.txt"}));
  const auto& a = list[1];
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(a["ext"], "pdf");
  EXPECT_EQ(a["size_bytes"], 5);
  EXPECT_EQ(a["sha256"], util::sha256_hex("pdf a"));
  EXPECT_EQ(a["cloud_status"], "local");
  EXPECT_TRUE(a["zip_source"].is_null() && a["cloud_stub_path"].is_null());
  EXPECT_EQ(list[3]["sha256"], "") << "a file of size 0 is never hashed";

  // With the links still there, picking the out folder below would lead back into the whole inbox.
  fs::remove(inbox / "out" / "loop");
  fs::remove(inbox / "out" / "loop2");
  // Picked directly, generated and exported files are candidates; a folder
  // and a file inside it give that file once.
  auto direct = scan({inbox / "README.md", inbox / "x.pdf", inbox / "out" / "exported.pdf", inbox / "out",
                      inbox / "out" / "exported.pdf", fs::path("  ")});
  // The answer is in path order, not in the order of picking, and the blank path adds nothing.
  EXPECT_EQ(rel(direct), (std::vector<std::string>{"README.md", "out/exported.pdf", "x.pdf"}));
  auto picked_work = scan({inbox / "work"});
  EXPECT_TRUE(picked_work.empty());
  EXPECT_TRUE(scan({}).empty());
}

TEST_F(Scan, CaseHoldingsIgnoresAndCloudStubs) {
  auto& e = rig.e;
  e.write("held.pdf", "held");
  e.write("ignored.pdf", "ignored");
  e.write("new.pdf", "new");
  e.write(".合同.pdf.icloud", "stub bytes");
  e.exec("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size) VALUES ('r1', 'c1', "
         "'held.pdf', 'inbox/held.pdf', '" + util::sha256_hex("held") + "', 4)");
  // The hash meta_x fits no file, so only the stored path can leave ignored.pdf out.
  e.exec("INSERT INTO case_ignored_files (case_id, file_hash, file_name, file_path) VALUES ('c1', 'meta_x', "
         "'ignored.pdf', '" + (inbox / "ignored.pdf").string() + "')");
  auto list = scan({inbox});
  // The stub .合同.pdf.icloud is listed under the name of the file it stands for.
  EXPECT_EQ(rel(list), (std::vector<std::string>{"new.pdf", "合同.pdf"}));
  const auto& stub = list[1];
  EXPECT_EQ(stub["cloud_status"], "cloud_only");
  EXPECT_EQ(stub["cloud_stub_path"], (inbox / ".合同.pdf.icloud").string());
  EXPECT_TRUE(stub["sha256"].get<std::string>().starts_with("meta_"));
  EXPECT_EQ(stub["size_bytes"], 10);
  // Without a case nothing is left out for the vault's sake.
  EXPECT_EQ(scan({inbox}, std::nullopt).size(), 4u);
  EXPECT_EQ(scan({inbox}, "  ").size(), 4u);
}

TEST_F(Scan, ArchivesGiveTheirEvidenceAndStageOnlyUnderRealCases) {
  const fs::path zip = inbox / "bundle.zip";
  fs::create_directories(inbox);
  make_zip(zip, {{"docs/合同.txt", "合同正文"}, {"docs/tool.exe", "binary"}});
  const fs::path staging = rig.e.root() / "out" / "vault" / "zip_staging";
  auto list = scan({zip});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["file_name"], "合同.txt");
  EXPECT_EQ(list[0]["zip_source"], "bundle.zip/docs/合同.txt");
  EXPECT_EQ(list[0]["sha256"], util::sha256_hex("合同正文"));
  // canonical throws when a path does not exist, so the staging folder is resolved only after a
  // scan has unpacked into it.
  EXPECT_TRUE(list[0]["path"].get<std::string>().starts_with((fs::canonical(staging) / "c1").string()));

  // Neither id has a case row, so both unpack under _manual. Joined to the staging folder as it
  // stands, the first would climb from out/vault/zip_staging to out/evil, which is checked below.
  for (const std::string id : {"../../evil", "no-such-case"}) {
    auto other = scan({zip}, id);
    ASSERT_EQ(other.size(), 1u) << id;
    EXPECT_TRUE(other[0]["path"].get<std::string>().starts_with((fs::canonical(staging) / "_manual").string())) << id;
  }
  EXPECT_FALSE(fs::exists(rig.e.root() / "out" / "evil"));
  EXPECT_FALSE(fs::exists(staging / "no-such-case"));
}

}  // namespace
