// Pass 5: cases bound to a project folder but not to the filing folder in it.
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "util/json.h"

#include "db/files.h"
#include "db/repair.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;

namespace {

// Finds the filing folder of a case by looking for a marker file in its project folder and writes
// the result to the case row. One entry point handles a single case and the other all unbound
// cases; both select rows with a project folder but a blank filing folder and hand them to
// heal_case_filing_dir_row. That function prefers the project folder itself and otherwise scores
// its direct subfolders. Errors end the work on a case quietly and leave its row unbound.
constexpr std::string_view kMarker = ".legal-case.json";
constexpr std::string_view kFilingSuffix = "_tESSORIN";

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The marker's `case_name` equals the case's name, byte for byte.
bool marker_names_case(const fs::path& marker, std::string_view case_name) {
  if (is_cloud_placeholder_path(marker)) return false;
  std::ifstream f(marker, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  if (!util::is_valid_utf8(text)) return false;
  auto doc = util::parse_json_lenient(text);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("case_name");
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == case_name;
}

// Ranks a folder already known to hold a marker: 3 when the marker names the case, 2 when only the
// folder name fits, 1 for the marker alone. The length test counts bytes, not characters.
int marked_folder_score(const fs::path& folder, std::string_view case_name) {
  if (marker_names_case(folder / kMarker, case_name)) return 3;
  const std::string name = folder.filename().native();
  if (util::is_valid_utf8(name) && name.size() >= 13 && name.ends_with(kFilingSuffix)) return 2;
  return 1;
}

// The result is dropped on purpose: after a failed write the row is still unbound and is selected
// again by the next pass.
void set_filing_dir(Connection& conn, std::string_view case_id, const std::string& dir) {
  (void)conn.execute("UPDATE cases SET filing_dir = ?1 WHERE id = ?2", dir, case_id);
}

}  // namespace

void heal_case_filing_dir_row(Connection& conn, std::string_view case_id, std::string_view case_name,
                              std::string_view source_dir) {
  const std::string trimmed = util::trim(source_dir);
  const fs::path project(trimmed);
  std::error_code ec;
  if (trimmed.empty() || !fs::is_directory(project, ec)) return;
  // A marker in the project folder itself wins without its case name being compared. If that
  // marker is a cloud placeholder, the search goes on in the subfolders.
  if (is_regular(project / kMarker) && !is_cloud_placeholder_path(project / kMarker)) {
    set_filing_dir(conn, case_id, util::from_utf8_lossy(trimmed));
    return;
  }
  fs::directory_iterator it(project, ec);
  if (ec) return;
  std::optional<fs::path> best;
  int best_score = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps one unreadable entry from ending the whole scan; it is merely
    // skipped.
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || !is_regular(it->path() / kMarker)) continue;
    int score = marked_folder_score(it->path(), case_name);
    // Strictly greater, so the first of equals stays: scores 1, 3, 3 choose the second folder.
    // Directory order is unspecified, so a tie has no fixed winner.
    if (score > best_score) {
      best = it->path();
      best_score = score;
    }
  }
  if (!best) return;
  fs::path chosen = fs::canonical(*best, ec);
  if (ec) chosen = *best;
  set_filing_dir(conn, case_id, util::from_utf8_lossy(chosen.native()));
}

void heal_single_case_filing_dir_binding(Connection& conn, std::string_view case_id) {
  std::string name, dir;
  {  // the read ends before the write
    auto st = conn.query(
        "SELECT name, source_dir FROM cases WHERE id = ?1 AND source_dir IS NOT NULL AND TRIM(source_dir) != '' "
        "AND (filing_dir IS NULL OR TRIM(filing_dir) = '')",
        case_id);
    if (!st) return;
    auto row = st->step();
    // No row means the case is unknown, has no project folder or is already bound.
    if (!row || !*row || st->is_null(0)) return;
    name = st->get<std::string>(0);
    dir = st->get<std::string>(1);
  }
  heal_case_filing_dir_row(conn, case_id, name, dir);
}

void heal_legacy_filing_dir_bindings(Connection& conn) {
  auto st = conn.prepare(
      "SELECT id, name, source_dir FROM cases WHERE source_dir IS NOT NULL AND TRIM(source_dir) != '' "
      "AND (filing_dir IS NULL OR TRIM(filing_dir) = '')");
  if (!st) return;
  struct Row {
    std::string id, name, dir;
  };
  // Rows are gathered before any is healed, because the healing writes filing_dir, the very column
  // this query filters on.
  std::vector<Row> rows;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    if (st->is_null(0) || st->is_null(1)) continue;
    rows.push_back({st->get<std::string>(0), st->get<std::string>(1), st->get<std::string>(2)});
  }
  for (const auto& r : rows) heal_case_filing_dir_row(conn, r.id, r.name, r.dir);
}

}  // namespace db
