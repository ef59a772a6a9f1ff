// The tools beside the program are named to the engine at start: the helper
// alone, and the real program importing a workbook with no TS_SHEETS given,
// and a PDF of two columns with no TS_PDF_WORDS, and no tool on PATH.
#include <gtest/gtest.h>

#include <cstdlib>

#include "import/import_fixture.h"
#include "lib/bundled_tools.h"
#include "proc_util/io.h"
#include "proc_util/process.h"
#include "support/fixture_script.h"
#include "support/headless_driver.h"
#include "util/json.h"

namespace {

// Keeps an unset variable apart from an empty one, and copies the value because getenv's pointer
// may not outlast a later change of the environment.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(BundledTools, UnsetVariableNamesTheToolBesideTheProgram) {
  testsupport::TempDir program;
  // An empty file will do, as nothing here runs the tool.
  const auto tool = program.write("ts-sheets", "");
  struct Case { std::optional<std::string> before; bool tool_there; std::optional<std::string> after; };
  const Case cases[] = {
      {std::nullopt, true, tool.string()},
      {"/opt/mine/ts-sheets", true, "/opt/mine/ts-sheets"},  // the user's choice stands
      {std::nullopt, false, std::nullopt},                   // left to PATH
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv scoped("TS_SHEETS", c.before);
    // The folder "elsewhere" is never created, so in that case there is no tool to name.
    lib::export_bundled_tools(c.tool_there ? program.path() : program.path() / "elsewhere");
    EXPECT_EQ(env("TS_SHEETS"), c.after);
  }
}

TEST(BundledTools, ProgramHandsItsSheetsToolToTheEngine) {
  importtest::EngineRoot e;
  const auto book = e.write("台账.xlsx", testsupport::read_file(importtest::fixture("spreadsheets/book.xlsx")));
  const char* build = std::getenv("TESSORIN_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  proc_util::Command cmd((std::filesystem::path(build) / "tessorin-headless").string());
  cmd.env("TESSORIN_VAULT_ROOT", e.root().string());
  cmd.env("HOME", (e.root() / "home").string());
  cmd.env("PATH", "/usr/bin:/bin");  // no ts-sheets there
  // Taken out so that neither can come in from the environment the tests run in; a TS_SHEETS set
  // there would hide a program that fails to name its own tool.
  cmd.env_remove = {"TS_SHEETS", "TESSORIN_DB_PATH"};
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  // The innermost braces make a key and value pair, the next an object, and the outer ones a list,
  // so items holds one object.
  const util::Json call = {{"cmd", "start_batch_import"},
                           {"args", {{"req", {{"case_id", "c1"}, {"items", {{{"pdf_path", book.string()}}}}}}}}};
  // The driver reads one JSON call per line, hence the newline.
  auto out = proc_util::collect(*child, call.dump() + "\n");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 0) << out->err;
  EXPECT_NE(out->out.find("item_completed"), std::string::npos) << out->out;
  // The name comes from a cell of the workbook, so finding it in a table block shows that the
  // sheet was really read and stored.
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM blocks WHERE block_type = 'table' AND content_text LIKE '%张三%'"), 1);
}

TEST(BundledTools, ProgramHandsItsPdfWordsToolToTheEngine) {
  importtest::EngineRoot e;
  ASSERT_TRUE(testsupport::run_fixture_script("/usr/bin/python3", "import/make_hostile_pdfs.py", e.root() / "drawn"));
  auto cmd = testsupport::headless_command(e.root());
  cmd.env("PATH", "/usr/bin:/bin");  // no ts-pdf-words there
  // Added to the list rather than assigned, so removals already set up by headless_command stay in
  // force.
  cmd.env_remove.push_back("TS_PDF_WORDS");
  // A session rather than one block of input, because the import needs the case id that
  // create_case answers with.
  testsupport::HeadlessSession driver(cmd);
  // A local case on a local profile (nothing listens there): a text layer needs no model.
  const util::Json profile = {{"name", "local"},
                              {"mode", "local"},
                              {"provider", "ollama"},
                              {"base_url", "http://127.0.0.1:9/v1"},
                              {"vlm_model", "vision"},
                              {"requires_api_key", false},
                              {"activate", true}};
  ASSERT_EQ(driver.call("upsert_model_profile", {{"payload", profile}})["ok"], true);
  const auto made = driver.call("create_case", {{"name", "c"}, {"securityLevel", "local_only"}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  const util::Json item = {{"pdf_path", (e.root() / "drawn" / "columns.pdf").string()}};
  const auto started =
      driver.call("start_batch_import", {{"req", {{"case_id", made["answer"]["id"]}, {"items", {item}}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  // Lines without an event, such as answers to calls, fall back to an empty name and are passed
  // over; payload is read only once the event matches.
  const auto final = driver.wait_for([](const util::Json& line) {
    return line.value("event", "") == "import-progress" && line["payload"].value("stage", "") == "batch_completed";
  });
  ASSERT_FALSE(final.is_null()) << driver.stderr_text;
  // Ending the session first lets the program finish before its vault is read below.
  EXPECT_EQ(driver.finish(), 0) << driver.stderr_text;
  EXPECT_EQ(final["payload"]["message"], "批量任务结束：成功 1 / 1 份，失败 0 份。") << final.dump();
  // The left column whole before the right one.
  const auto text = e.text("SELECT group_concat(content_text, char(10)) FROM blocks");
  EXPECT_NE(text.find("Line 19 of the left column of the statement.\nLine 0 of the right column"), std::string::npos)
      << text;
}

}  // namespace
