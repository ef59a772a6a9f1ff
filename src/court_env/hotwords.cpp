/*
 * Gets a case's hot-words from the Python engine and hands word lists to the live session. The
 * engine's answer is used only when the script exists, the run succeeds and its output parses as
 * JSON; otherwise the summary is built from the custom list stored in the database. Pushing is a
 * separate step that callers make with a list of their choice, under the session's lock.
 */
#include "court_env/hotwords.h"

#include <sys/stat.h>

#include <optional>

#include "db/case_switches.h"
#include "proc_util/io.h"
#include "proc_util/python.h"
#include "util/text.h"

namespace court_env {

namespace {

// The strings of the array under `key`, trimmed, blanks dropped; anything
// else there (a missing key, a non-array, a non-string element) gives nothing.
std::vector<std::string> string_list(const util::Json& value, const char* key) {
  // One bad element does not spoil the list: [" a ", "", 3] gives just "a".
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    std::string word = util::trim(v.get_ref<const std::string&>());
    if (!word.empty()) out.push_back(std::move(word));
  }
  return out;
}

// The engine's three lists; nothing when the engine cannot give them.
std::optional<CaseHotwordsSummary> run_extract(state::AppState& app, const std::filesystem::path& db_path,
                                               const std::string& case_id) {
  const auto script = app.vault_root / "core" / "legal_docx.py";
  struct stat st{};
  // stat follows links, so a link to a regular file is accepted, while a folder of that name
  // counts as no script.
  if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto cmd = proc_util::python_command(app.python_path);
  cmd.arg(script.string()).arg("--extract-hotwords").arg("--db-path").arg(db_path.string()).arg("--case-id").arg(case_id);
  cmd.dir(app.vault_root);
  // The engine gets no input in this mode. Both output streams are piped, but only standard output
  // is parsed; what it writes to standard error is dropped.
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::nullopt;
  auto output = proc_util::collect(*child, "", kHotwordsOutputLimit);
  if (!output || !output->status.success()) return std::nullopt;
  auto parsed = util::parse_json_strict(util::trim(util::from_utf8_lossy(output->out)));
  if (!parsed) return std::nullopt;
  return CaseHotwordsSummary{string_list(*parsed, "custom_hotwords"), string_list(*parsed, "auto_hotwords"),
                             string_list(*parsed, "all_hotwords")};
}

}  // namespace

util::OrderedJson to_json(const CaseHotwordsSummary& s) {
  return util::OrderedJson{
      {"custom_hotwords", s.custom_hotwords}, {"auto_hotwords", s.auto_hotwords}, {"all_hotwords", s.all_hotwords}};
}

CaseHotwordsSummary extract_case_hotwords_via_python(state::AppState& app, const std::filesystem::path& db_path,
                                                     const std::string& case_id) {
  if (auto summary = run_extract(app, db_path, case_id)) return std::move(*summary);
  // A database failure is swallowed too and leaves all three lists empty. Otherwise a stored "a",
  // "b" comes back as both the custom and the combined list, with the automatic one empty.
  auto stored = db::get_case_custom_hotwords(db_path, case_id);
  std::vector<std::string> custom = stored ? std::move(*stored) : std::vector<std::string>{};
  return CaseHotwordsSummary{custom, {}, custom};
}

void push_hotwords_to_live_session(state::AppState& app, const std::vector<std::string>& words) {
  // This test is what makes a broken lock a no-op, since the call below would take the lock
  // regardless. The temporary it returns lives to the end of the statement, which covers the
  // update.
  if (app.court_live_session.broken()) return;
  app.court_live_session.lock_ignoring_broken()->update_hotwords(words);
}

}  // namespace court_env
