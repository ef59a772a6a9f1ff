// The engine's interpreter on a machine where another Python comes first on
// PATH, and an interpreter that lacks the engine's Debian packages.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "proc_util/io.h"
#include "redaction/redaction_fixture.h"
#include "support/ocr_pages.h"

namespace {

using namespace redactiontest;
using testsupport::TempDir;

// Writes at `p` a `python3` that runs Debian's interpreter without its site
// packages, lacking python3-docx and python3-pil as a pyenv, conda or
// virtualenv Python does.
void write_bare_python(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\nexec /usr/bin/python3 -S \"$@\"\n";
  fs::permissions(p, fs::perms::owner_all);
  proc_util::Command probe(p.string());
  probe.arg("-c").arg("import docx");
  probe.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(probe);
  ASSERT_TRUE(child) << child.error();
  auto done = proc_util::collect(*child, "");
  ASSERT_TRUE(done && !done->status.success()) << "the stand-in interpreter must lack python-docx";
}

Json report(const fs::path& out) { return {{"req", {"c1", "anomalies", "docx", out.string()}}}; }

TEST(EngineInterpreter, DebiansPythonServesTheEngineWhateverComesFirstOnPath) {
  CaseRoot r;
  TempDir tools;
  write_bare_python(tools / "bin/python3");
  auto cmd = testsupport::headless_command(r.root());
  cmd.env("PATH", (tools / "bin").string() + ":/usr/bin:/bin");
  const fs::path out = r.root() / "异常.docx";

  auto run = testsupport::run_headless(cmd, {call("export_case_report", report(out))});
  EXPECT_EQ(ok_answer(run, "export_case_report")["output_path"], out.string());
  EXPECT_TRUE(fs::exists(out));
}

// The data root's .venv, which discovery prefers, lacks the Debian packages:
// what needs them names the module and its package inside the operation's
// message; sub-commands that need none of them still run.
TEST(EngineInterpreter, MissingModuleIsNamedAndFailsOnlyWhatNeedsIt) {
  CaseRoot r;
  write_bare_python(r.root() / ".venv/bin/python3");
  const std::string image = "out/vault/runs/c1/scan/page_0001.png";
  fs::create_directories((r.root() / image).parent_path());
  fs::copy_file(testsupport::ocr_pages() / "mixed.png", r.root() / image);
  r.exec("UPDATE pages SET image_rel_path = '" + image + "' WHERE id = 'p1'");
  const fs::path out = r.root() / "异常.docx";

  auto run = testsupport::run_headless(r.root(), {
      call("export_case_report", report(out)),
      call("ocr_cropped_page_region", {{"req", {{"case_id", "c1"}, {"page_id", "p1"}, {"norm_rect", {0, 0, 1, 1}}}}}),
      call("scan_case_redaction", {{"caseId", "c1"}}),
      call("lint_deliverable", {{"caseId", "c1"}, {"docKind", "complaint"}, {"contentMarkdown", "# 民事起诉状\n"}}),
  });
  const auto exported = run.answers("export_case_report");
  ASSERT_EQ(exported.size(), 1u) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(exported[0]["ok"], false);
  EXPECT_EQ(exported[0]["answer"], "导出失败: 文档引擎缺少 Python 模块 docx，请安装 Debian 软件包 python3-docx");
  EXPECT_FALSE(fs::exists(out));

  const Json region = ok_answer(run, "ocr_cropped_page_region");
  EXPECT_EQ(region["ok"], false);
  EXPECT_EQ(region["error"], "文档引擎缺少 Python 模块 PIL，请安装 Debian 软件包 python3-pil");

  EXPECT_GT(ok_answer(run, "scan_case_redaction")["added"].get<int>(), 0);
  EXPECT_TRUE(ok_answer(run, "lint_deliverable").contains("passed"));
}

// Each sub-command is found in its own module, never by loading them all:
// a module that needs a package the interpreter lacks fails only its own.
TEST(EngineCli, EachSubCommandLoadsFromItsOwnModule) {
  const Json found = Json::parse(run_python(R"(
import importlib, json, pkgutil
from core import cli, commands
from core.basics.registry import SUBCOMMANDS

for info in pkgutil.iter_modules(commands.__path__):
    importlib.import_module("core.commands." + info.name)
names = sorted(SUBCOMMANDS)

def every_module(*args, **kwargs):
    raise LookupError("loaded every module")

pkgutil.iter_modules = every_module
fell_back = []
for name in names:
    SUBCOMMANDS.clear()
    for module in [m for m in sys.modules if m.startswith("core.commands.")]:
        del sys.modules[module]
    try:
        cli.load_subcommands(name)
    except LookupError:
        fell_back.append(name)
print(json.dumps({"names": names, "fell_back": fell_back}))
)"));
  for (const char* name : {"redact-scan", "deliverable-lint", "filing-scan-incremental", "unpack-zip"})
    EXPECT_TRUE(std::ranges::count(found["names"], Json(name)) == 1) << name;
  EXPECT_EQ(found["fell_back"], Json::array());
}

}  // namespace
