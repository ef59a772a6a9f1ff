#include "court_env/hotwords.h"

#include <sys/stat.h>

#include <optional>

#include "db/case_switches.h"
#include "proc_util/io.h"
#include "proc_util/python.h"
#include "util/text.h"

namespace court_env {

namespace {

std::optional<std::vector<std::string>> string_list(const util::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The engine's three lists, or nothing on any problem.
std::optional<CaseHotwordsSummary> run_extract(state::AppState& app, const std::filesystem::path& db_path,
                                               const std::string& case_id) {
  const auto script = app.vault_root / "core" / "legal_docx.py";
  struct stat st{};
  if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto cmd = proc_util::python_command(app.python_path);
  cmd.arg(script.string()).arg("--extract-hotwords").arg("--db-path").arg(db_path.string()).arg("--case-id").arg(case_id);
  cmd.dir(app.vault_root);
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::nullopt;
  auto output = proc_util::collect(*child, "", kHotwordsOutputLimit);
  if (!output || !output->status.success()) return std::nullopt;
  auto parsed = util::parse_json_strict(util::trim(util::from_utf8_lossy(output->out)));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto custom = string_list(*parsed, "custom_hotwords");
  auto automatic = string_list(*parsed, "auto_hotwords");
  auto all = string_list(*parsed, "all_hotwords");
  if (!custom || !automatic || !all) return std::nullopt;
  return CaseHotwordsSummary{std::move(*custom), std::move(*automatic), std::move(*all)};
}

}  // namespace

util::OrderedJson to_json(const CaseHotwordsSummary& s) {
  return util::OrderedJson{
      {"custom_hotwords", s.custom_hotwords}, {"auto_hotwords", s.auto_hotwords}, {"all_hotwords", s.all_hotwords}};
}

CaseHotwordsSummary extract_case_hotwords_via_python(state::AppState& app, const std::filesystem::path& db_path,
                                                     const std::string& case_id) {
  if (auto summary = run_extract(app, db_path, case_id)) return std::move(*summary);
  auto stored = db::get_case_custom_hotwords(db_path, case_id);
  std::vector<std::string> custom = stored ? std::move(*stored) : std::vector<std::string>{};
  return CaseHotwordsSummary{custom, {}, custom};
}

void push_hotwords_to_live_session(state::AppState& app, const std::vector<std::string>& words) {
  if (app.court_live_session.broken()) return;
  app.court_live_session.lock_ignoring_broken()->update_hotwords(words);
}

}  // namespace court_env
