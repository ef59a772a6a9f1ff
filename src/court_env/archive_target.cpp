/*
 * Chooses the folder a session's records belong in and describes it for display; it computes a
 * path and creates nothing. The session mode selects a set of naming rules, which are tried on the
 * subfolders of the case's folders. Without a match the answer is a case folder itself, and
 * without a usable case folder a path under the data root.
 */
#include "court_env/archive_target.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "db/case_summary.h"
#include "util/case_fold.h"
#include "util/text.h"

namespace court_env {
namespace fs = std::filesystem;

namespace {

enum class Kind { Hearing, Meeting };

// Lists ending in _lower are compared with the lowercased folder name, so their entries must be
// lowercase; the others are compared with the name as it stands. The views point at string
// literals, which live as long as the program.
struct Rules {
  std::string_view number_prefix;           // "09" or "01"
  std::vector<std::string_view> numbered_in_name;
  std::vector<std::string_view> numbered_in_lower;
  std::vector<std::string_view> exact_lower;
  std::vector<std::string_view> keywords;
  std::vector<std::string_view> preferred_in_name;  // empty: preferred by the number prefix
  std::string_view kind_name;
  std::string_view label_format_head;  // label = head + name + "）"
  std::string_view label_without_name;
  std::string_view fallback_folder;
};

const Rules& rules_of(Kind kind) {
  static const Rules hearing{
      "09",
      {"庭审", "期日", "審理"},
      {"hearing"},
      {"庭审", "hearing", "hearings", "courtroom", "trial_notes", "trial notes", "庭审文件", "庭审材料", "庭审记录",
       "庭审笔录", "开庭文件", "开庭材料", "开庭记录", "期日記録", "公判記録", "期日・審理"},
      {"庭审", "开庭记录", "开庭文件"},
      {},
      "hearing_dir",
      "庭审目录（",
      "庭审",
      "court_records"};
  static const Rules meeting{
      "01",
      {"会谈", "谈话", "接待", "委托", "客户", "面談", "打合"},
      {"client", "meeting", "consult"},
      {"会谈", "面談", "meeting", "meetings", "打合せ", "interviews", "会谈文件", "会谈材料", "会谈记录", "会谈笔录",
       "谈话笔录", "谈话记录", "客户会谈", "接待笔录", "接待记录", "访谈记录", "consultation", "client_notes",
       "client notes", "面談記録", "打合せ記録"},
      {"会谈", "谈话笔录", "接待笔录", "客户访谈"},
      {"会谈", "笔录", "面談"},
      "meeting_dir",
      "会谈目录（",
      "会谈",
      "meeting_records"};
  return kind == Kind::Hearing ? hearing : meeting;
}

bool contains_any(std::string_view text, const std::vector<std::string_view>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != text.npos; });
}

// Three ways to match: a number prefix with a separator plus a telling word, an exact name, or a
// keyword in a short name. For hearings "09-Hearing" matches by the first, while "09Hearing"
// matches none because its third character is no separator.
bool matches(const Rules& r, const std::string& name, const std::string& lower) {
  const bool numbered = lower.size() >= 3 && lower.starts_with(r.number_prefix) &&
                        (lower[2] == '_' || lower[2] == '-' || lower[2] == ' ');
  if (numbered && (contains_any(name, r.numbered_in_name) || contains_any(lower, r.numbered_in_lower))) return true;
  if (std::find(r.exact_lower.begin(), r.exact_lower.end(), lower) != r.exact_lower.end()) return true;
  // The limit counts characters, not bytes, as a Chinese character takes three bytes in UTF-8. It
  // keeps long names that merely mention a keyword from matching.
  return util::scalar_count(name) <= 24 && contains_any(name, r.keywords);
}

// The name a label shows: the last component, trailing separators ignored.
std::optional<std::string> final_name(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // With a trailing slash left on, "/cases/a/" would have an empty filename. The root "/" has none
  // either and gives no name.
  fs::path name = fs::path(s).filename();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return util::from_utf8_lossy(name.native());
}

// The head brings the opening bracket and the closing one is added here: "09_庭审" becomes
// "庭审目录（09_庭审）".
std::string label(std::string_view head, const std::optional<std::string>& name, std::string_view without) {
  return std::string(head) + (name ? *name : std::string(without)) + "）";
}

// The trimmed folder text when it names a folder that is there now.
std::optional<std::string> counting_dir(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string dir = util::trim(*value);
  if (dir.empty() || !db::is_dir_safely_online(dir)) return std::nullopt;
  return dir;
}

struct Match {
  std::string stored_name;  // as read from the folder, untrimmed
  fs::path path;
};

// The matching subfolders of one case folder; a folder or entry that cannot
// be read is skipped, and so is a link (even to a folder).
std::vector<Match> matching_subfolders(const fs::path& dir, const Rules& r) {
  std::vector<Match> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // The error-code forms do not throw. A failed open or increment ends the loop, and the matches
  // found so far are kept.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const auto st = it->symlink_status(type_ec);
    if (type_ec || st.type() != fs::file_type::directory) continue;
    // The stored name stays as it is on disk, while matching uses a trimmed, valid UTF-8 copy.
    const std::string stored = it->path().filename().native();
    const std::string name = util::trim(util::from_utf8_lossy(stored));
    if (name.empty() || name.starts_with('.')) continue;
    if (matches(r, name, util::unicode_lower(name))) out.push_back({stored, it->path()});
  }
  // Directory order is unspecified; sorting by path bytes makes the choice among several matches
  // repeatable.
  std::sort(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.path.native() < b.path.native(); });
  return out;
}

// Needs at least one match, since it falls back to the first. With "01_委托" and "客户会谈" the meeting
// rules pick the second, because its name contains "会谈"; the hearing rules have no such list and
// look for a name starting with "09".
const Match& preferred(const std::vector<Match>& matches, const Rules& r) {
  for (const auto& m : matches) {
    const bool pick = r.preferred_in_name.empty() ? m.stored_name.starts_with(r.number_prefix)
                                                  : contains_any(m.stored_name, r.preferred_in_name);
    if (pick) return m;
  }
  return matches.front();
}

// The case identifier as a folder name: ASCII letters, digits, "_" and "-".
std::string fallback_subfolder(std::string_view case_id) {
  // Dropping slashes and dots leaves a single path component: "../A 12" becomes "A12", and ".."
  // becomes "default".
  std::string out;
  for (char c : case_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      out.push_back(c);
  }
  return out.empty() ? "default" : out;
}

CourtArchiveTarget resolve(Kind kind, std::string_view case_id, const db::CaseDirs& dirs, const fs::path& data_root) {
  const Rules& r = rules_of(kind);
  const auto mirror = counting_dir(dirs.local_mirror_dir);
  const auto filing = counting_dir(dirs.filing_dir);
  const auto source = counting_dir(dirs.source_dir);
  // The first folder with a match wins, even if a later one holds a better name.
  for (const auto* dir : {&mirror, &filing, &source}) {
    if (!*dir) continue;
    auto found = matching_subfolders(**dir, r);
    if (found.empty()) continue;
    const Match& m = preferred(found, r);
    return {util::from_utf8_lossy(m.path.native()), std::string(r.kind_name),
            label(r.label_format_head, final_name(m.path), r.label_without_name), true};
  }
  // The order differs from the search above: as a plain root, the source folder comes before the
  // filing folder.
  for (const auto* dir : {&mirror, &source, &filing}) {
    if (*dir) return {**dir, "project_dir", label("项目根目录（", final_name(**dir), "项目目录"), true};
  }
  const fs::path fallback = data_root / "out" / "vault" / std::string(r.fallback_folder) / fallback_subfolder(case_id);
  return {util::from_utf8_lossy(fallback.native()), "vault_fallback", "本地卷宗暂存目录（未绑定项目文件夹）", false};
}

}  // namespace

util::OrderedJson to_json(const CourtArchiveTarget& t) {
  util::OrderedJson j;
  j["target_dir"] = t.target_dir;
  j["target_kind"] = t.target_kind;
  j["display_label"] = t.display_label;
  j["has_bound_project_dir"] = t.has_bound_project_dir;
  return j;
}

// Unset or unknown modes are not refused here; they count as a hearing.
bool is_meeting_mode(const std::optional<std::string>& session_mode) {
  return session_mode && util::ascii_lower(util::trim(*session_mode)) == "meeting";
}

CourtArchiveTarget resolve_session_archive_target(const std::optional<std::string>& session_mode,
                                                  std::string_view case_id, const db::CaseDirs& dirs,
                                                  const fs::path& data_root) {
  if (is_meeting_mode(session_mode)) return resolve_meeting_archive_target(case_id, dirs, data_root);
  return resolve(Kind::Hearing, case_id, dirs, data_root);
}

CourtArchiveTarget resolve_meeting_archive_target(std::string_view case_id, const db::CaseDirs& dirs,
                                                  const fs::path& data_root) {
  return resolve(Kind::Meeting, case_id, dirs, data_root);
}

// Only a failed case listing is an error. An unknown case id leaves the folders empty, so the
// result is the path under the data root.
std::expected<CourtArchiveTarget, std::string> resolve_case_archive_target(
    const fs::path& db_path, const fs::path& data_root, std::string_view case_id,
    const std::optional<std::string>& session_mode) {
  auto cases = db::list_cases(db_path);
  if (!cases) return std::unexpected(cases.error());
  db::CaseDirs dirs;
  for (const auto& c : *cases) {
    if (c.id != case_id) continue;
    // Filled by position: source, filing, then mirror.
    dirs = {c.source_dir, c.filing_dir, c.local_mirror_dir};
    break;
  }
  return resolve_session_archive_target(session_mode, case_id, dirs, data_root);
}

}  // namespace court_env
