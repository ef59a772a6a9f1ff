// The engine's exports manifest: concurrent writers into one folder, and the
// candidate scan passing over every file recorded there.
#include <gtest/gtest.h>

#include <fstream>

#include "import/batch_rig.h"
#include "proc_util/io.h"
#include "proc_util/process.h"

namespace {

using namespace importtest;

// Runs python with the engine root on its path; answers standard output.
std::string run_python(const fs::path& root, const std::string& code, const std::vector<std::string>& args = {}) {
  proc_util::Command cmd(testsupport::ScriptedEngine::python());
  cmd.arg("-c").arg(code);
  for (const auto& a : args) cmd.arg(a);
  cmd.dir(root);
  cmd.in = proc_util::Stdio::Pipe;
  cmd.out = proc_util::Stdio::Pipe;
  cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  EXPECT_TRUE(child) << child.error();
  if (!child) return "";
  auto out = proc_util::collect(*child, "");
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  return out ? out->out : "";
}

TEST(ExportsManifest, ConcurrentWritersLoseNoEntryAndTheScanSkipsEveryRecordedFile) {
  BatchRig rig;
  const fs::path folder = fs::canonical(rig.e.root()) / "inbox" / "exports";
  fs::create_directories(folder);
  // Something the lawyer keeps there already, and a manifest key of another kind.
  std::ofstream(folder / "own.txt") << "mine";
  std::ofstream(folder / ".tessorin-manifest.json") << R"({"exports": {"old.txt": {"sha256": "AB"}}, "other": 1})";

  const std::string writer = R"(
import sys, pathlib
from core.filing import manifest
folder, tag = pathlib.Path(sys.argv[1]), sys.argv[2]
for i in range(15):
    p = folder / f"{tag}_{i}.md"
    p.write_text(f"export {tag} {i}", encoding="utf-8")
    manifest.record_file(p, kind="test")
)";
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w)
    writers.emplace_back([&, w] { run_python(rig.e.root(), writer, {folder.string(), "w" + std::to_string(w)}); });
  for (auto& t : writers) t.join();

  auto names = util::parse_json_strict(run_python(rig.e.root(), R"(
import sys, json
from core.filing import manifest
print(json.dumps(sorted(manifest.exported_names(sys.argv[1]))))
)", {folder.string()}));
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 6u * 15u + 1u);  // every writer's entries and the earlier one
  auto raw = util::parse_json_strict(run_python(rig.e.root(), "import sys; print(open(sys.argv[1]).read())",
                                                {(folder / ".tessorin-manifest.json").string()}));
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["other"], 1);
  EXPECT_EQ((*raw)["exports"]["w3_7.md"]["kind"], "test");
  EXPECT_EQ((*raw)["exports"]["w3_7.md"]["sha256"].get<std::string>().size(), 64u);

  // Only the lawyer's own file is offered for import.
  auto r = rig.call("scan_import_paths", {{"paths", {folder.string()}}, {"caseId", "c1"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(fs::path((*r)[0]["path"].get<std::string>()).filename(), "own.txt");
  // No temporary file is left beside the manifest.
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

}  // namespace
