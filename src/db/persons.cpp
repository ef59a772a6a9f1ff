/*
 * Corrects, adds and lists the person rows of one case; each database operation offered to callers
 * opens its own connection and limits its statements to the given case id. Role names are checked
 * against a fixed list before the database is opened, and a role set by hand sets role_locked in
 * the same statement. A manual save cleans its input, edits by identifier when one is given and
 * otherwise matches by name or inserts. It then re-reads the row through the shared SELECT and row
 * mapper, so the answer shows what is stored.
 */
#include "db/persons.h"

#include <algorithm>
#include <array>

#include "db/row.h"
#include "db/vault.h"
#include "util/ids.h"
#include "util/text.h"

namespace db {

// The LEFT JOIN keeps a person whose first_seen_doc_id is NULL or matches no document; the title
// is then NULL. The AS names are needed because row_to_person_item looks its columns up by name.
const std::string_view PERSON_ITEM_SELECT =
    "SELECT p.id, p.name, p.id_card_or_code, p.person_role, p.counterclaim_role, p.appellate_role, "
    "p.contact_info, p.first_seen_doc_id, d.doc_title AS first_seen_doc_title, "
    "COALESCE(p.is_our_client, 0) AS is_our_client, COALESCE(p.role_locked, 0) AS role_locked "
    "FROM entities_persons p LEFT JOIN documents d ON d.id = p.first_seen_doc_id";

namespace {

constexpr std::array<std::string_view, 9> kRoles = {"plaintiff", "defendant", "third_party", "agent",   "legal_rep",
                                                    "guarantor", "witness",   "other",       "excluded"};

// update_person_role passes true and upsert_manual_person false, so a manual save can't create a
// tombstone. The early return must precede the loop: kRoles holds "excluded" too and would accept
// it whatever the flag says. The match is exact, so "Agent" is refused.
bool is_role(std::string_view role, bool allow_excluded) {
  if (role == "excluded") return allow_excluded;
  for (auto r : kRoles)
    if (r == role) return true;
  return false;
}

std::string not_found(std::string_view person_id) { return "未找到对应当事人记录: " + std::string(person_id); }
std::string bad_role(std::string_view role) { return "不支持的主体角色类型: " + std::string(role); }

util::OrderedJson opt(const std::optional<std::string>& v) { return v ? util::OrderedJson(*v) : nullptr; }

// Absent, empty and blank input all become absent. A blank code is thus written as NULL by
// edit_by_id but leaves the stored code in place in upsert_by_name.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = util::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Splits at white space and joins with one space.
std::string collapse_white_space(std::string_view s) {
  // out never ends in a space, since the separator is added only when a further word follows. "  A
  // B " becomes "A B", and white space alone becomes "", which upsert_manual_person rejects.
  std::string out, word;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    // next_scalar moves pos past one whole character, which may take several bytes; the slice from
    // start then copies those bytes unchanged.
    const char32_t c = util::next_scalar(s, pos);
    if (util::is_white_space(c)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(s.substr(start, pos - start));
    }
  }
  // Text that does not end in white space still has its last word waiting here.
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Both identifiers must match, so a person of another case reads as no row. A step that fails and
// a step that finds nothing are separate outcomes, each with its own error text.
Result<PersonItem> read_person(Connection& conn, std::string_view case_id, std::string_view person_id) {
  auto st = conn.query(std::string(PERSON_ITEM_SELECT) + " WHERE p.id = ?1 AND p.case_id = ?2", person_id, case_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected("Query returned no rows");
  return row_to_person_item(*st);
}

}  // namespace

util::OrderedJson to_json(const PersonItem& p) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["id_card_or_code"] = opt(p.id_card_or_code);
  j["person_role"] = opt(p.person_role);
  j["counterclaim_role"] = opt(p.counterclaim_role);
  j["appellate_role"] = opt(p.appellate_role);
  j["contact_info"] = opt(p.contact_info);
  j["first_seen_doc_id"] = opt(p.first_seen_doc_id);
  j["first_seen_doc_title"] = opt(p.first_seen_doc_title);
  j["is_our_client"] = p.is_our_client;
  j["role_locked"] = p.role_locked;
  return j;
}

Result<PersonItem> row_to_person_item(const Statement& st) {
  PersonItem p;
  auto id = row::text(st, "id");
  if (!id) return std::unexpected(id.error());
  auto name = row::text(st, "name");
  if (!name) return std::unexpected(name.error());
  p.id = std::move(*id);
  p.name = std::move(*name);
  // Pairs a column with the member it fills, so the optional columns share one read and one error
  // exit. The pointers lead into p, which outlives the loop.
  struct Field {
    const char* column;
    std::optional<std::string>* out;
  };
  for (const Field& f : {Field{"id_card_or_code", &p.id_card_or_code}, Field{"person_role", &p.person_role},
                         Field{"contact_info", &p.contact_info}, Field{"first_seen_doc_id", &p.first_seen_doc_id},
                         Field{"first_seen_doc_title", &p.first_seen_doc_title}}) {
    auto v = row::opt_text(st, f.column);
    if (!v) return std::unexpected(v.error());
    *f.out = std::move(*v);
  }
  p.counterclaim_role = row::text_or_absent(st, "counterclaim_role");
  p.appellate_role = row::text_or_absent(st, "appellate_role");
  p.is_our_client = row::is_integer_one(st, "is_our_client");
  p.role_locked = row::is_integer_one(st, "role_locked");
  return p;
}

Status update_person_role(const std::filesystem::path& db_path, std::string_view case_id, std::string_view person_id,
                          std::string_view role) {
  if (!is_role(role, true)) return std::unexpected(bad_role(role));
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Excluding clears the client flag in the same statement as the role, so list_case_client_names
  // drops the person at once. Any other role leaves the flag as it was.
  auto changed =
      role == "excluded"
          ? conn->execute("UPDATE entities_persons SET person_role = 'excluded', is_our_client = 0, role_locked = 1 "
                          "WHERE id = ?1 AND case_id = ?2",
                          person_id, case_id)
          : conn->execute("UPDATE entities_persons SET person_role = ?1, role_locked = 1 WHERE id = ?2 AND case_id = ?3",
                          role, person_id, case_id);
  if (!changed) return std::unexpected("更新当事人角色失败: " + changed.error());
  // SQLite counts each row the WHERE clause matches, even if its values stay the same. Setting the
  // same role twice therefore succeeds, and 0 means that the case has no such person.
  if (*changed == 0) return std::unexpected(not_found(person_id));
  return {};
}

Status unlock_person_role(const std::filesystem::path& db_path, std::string_view case_id, std::string_view person_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Declared outside the block so that the role survives it, while the SELECT statement ends with
  // the block, before the DELETE or UPDATE touches the same row.
  std::optional<std::string> role;
  {
    auto st = conn->query("SELECT person_role FROM entities_persons WHERE id = ?1 AND case_id = ?2", person_id, case_id);
    if (!st) return std::unexpected(not_found(person_id));
    auto row = st->step();
    if (!row || !*row) return std::unexpected(not_found(person_id));
    role = row::text_or_absent(*st, "person_role");
  }
  // An absent role compares unequal to "excluded", so a row with a NULL role takes the unlocking
  // path below and is kept.
  if (role == "excluded") {
    auto r = conn->execute("DELETE FROM entities_persons WHERE id = ?1 AND case_id = ?2", person_id, case_id);
    if (!r) return std::unexpected("移除已屏蔽墓碑失败: " + r.error());
    return {};
  }
  auto r = conn->execute("UPDATE entities_persons SET role_locked = 0 WHERE id = ?1 AND case_id = ?2", person_id,
                         case_id);
  if (!r) return std::unexpected("解除角色锁定失败: " + r.error());
  return {};
}

Result<bool> toggle_person_client(const std::filesystem::path& db_path, std::string_view case_id,
                                  std::string_view person_id, bool is_our_client) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Role and lock keep their values. The flag is written as 1 or 0 because the row mapper accepts
  // only the integer 1 as true and the client list filters on 1.
  auto changed = conn->execute("UPDATE entities_persons SET is_our_client = ?1 WHERE id = ?2 AND case_id = ?3",
                               is_our_client ? 1 : 0, person_id, case_id);
  if (!changed) return std::unexpected("更新我方代理当事人标记失败: " + changed.error());
  if (*changed == 0) return std::unexpected(not_found(person_id));
  return is_our_client;
}

namespace {

// Edit by identifier: the given fields replace the stored ones (an absent
// code or contact clears it), the client flag is kept when not given.
Result<std::string> edit_by_id(Connection& conn, std::string_view case_id, const std::string& person_id,
                               const std::string& name, const ManualPerson& p, const std::optional<std::string>& code,
                               const std::optional<std::string>& contact) {
  // The outer level of the result holds a query error, the inner one a missing row; both are
  // answered as not found. COALESCE lets a row with a NULL flag arrive as 0, a person who exists
  // but is no client.
  auto stored = conn.query_value<std::int64_t>(
      "SELECT COALESCE(is_our_client, 0) FROM entities_persons WHERE id = ?1 AND case_id = ?2", person_id, case_id);
  if (!stored || !*stored) return std::unexpected(not_found(person_id));
  // A given flag wins even when it is false: stored 1 with false given becomes 0, stored 1 with
  // nothing given stays 1.
  const bool client = p.is_our_client ? *p.is_our_client : **stored == 1;
  auto r = conn.execute(
      "UPDATE entities_persons SET name = ?1, person_role = ?2, id_card_or_code = ?3, contact_info = ?4, "
      "is_our_client = ?5, role_locked = 1 WHERE id = ?6 AND case_id = ?7",
      name, p.role, code, contact, client ? 1 : 0, person_id, case_id);
  if (!r) return std::unexpected("更新主体信息失败: " + r.error());
  return person_id;
}

// Match by name: promote the first person of that exact name, or add one.
Result<std::string> upsert_by_name(Connection& conn, std::string_view case_id, const std::string& name,
                                   const ManualPerson& p, const std::optional<std::string>& code,
                                   const std::optional<std::string>& contact) {
  // The stored values that a promotion falls back on when the input leaves them out.
  struct Found {
    std::string id;
    std::optional<std::string> code, contact;
    bool client;
  };
  std::optional<Found> found;
  if (auto st = conn.query(
          "SELECT id, id_card_or_code, contact_info, COALESCE(is_our_client, 0) FROM entities_persons "
          "WHERE case_id = ?1 AND name = ?2 LIMIT 1",
          case_id, name)) {
    auto row = st->step();
    // The identifier is needed as text for the UPDATE and the read-back, so a row without a text
    // identifier is not taken as a match.
    if (row && *row && st->column_type(0) == SQLITE_TEXT)
      found = Found{st->get<std::string>(0), st->get<std::optional<std::string>>(1),
                    st->get<std::optional<std::string>>(2), st->get<std::int64_t>(3) == 1};
  }
  if (found) {
    const bool client = p.is_our_client ? *p.is_our_client : found->client;
    // Here an absent code or contact keeps the stored one, unlike in edit_by_id. With "A1" stored
    // and a blank code given, this path keeps "A1" while the edit by identifier writes NULL.
    auto r = conn.execute(
        "UPDATE entities_persons SET person_role = ?1, id_card_or_code = ?2, contact_info = ?3, is_our_client = ?4, "
        "role_locked = 1 WHERE id = ?5 AND case_id = ?6",
        p.role, code ? code : found->code, contact ? contact : found->contact, client ? 1 : 0, found->id, case_id);
    if (!r) return std::unexpected("提升已有主体角色失败: " + r.error());
    return found->id;
  }
  // A person added by hand comes from no document, so first_seen_doc_id is NULL and the read-back
  // has no title. Without a given flag the person is not a client.
  const std::string id = util::new_id("per_", 12);
  auto r = conn.execute(
      "INSERT INTO entities_persons (id, case_id, name, id_card_or_code, person_role, contact_info, "
      "first_seen_doc_id, is_our_client, role_locked) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7, 1)",
      id, case_id, name, code, p.role, contact, p.is_our_client.value_or(false) ? 1 : 0);
  if (!r) return std::unexpected("新增主体失败: " + r.error());
  return id;
}

}  // namespace

Result<PersonItem> upsert_manual_person(const std::filesystem::path& db_path, std::string_view case_id,
                                        const ManualPerson& p) {
  // The collapsed name is both stored and used for the exact match, so typing "A  B" finds a
  // stored "A B". Name and role are checked before the database is opened.
  const std::string name = collapse_white_space(p.name);
  if (name.empty()) return std::unexpected("主体名称不能为空");
  if (!is_role(p.role, false)) return std::unexpected(bad_role(p.role));
  const auto code = trimmed_or_absent(p.id_card_or_code);
  const auto contact = trimmed_or_absent(p.contact_info);
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // A blank identifier counts as absent and leads to the match by name instead of a not-found
  // error.
  const auto person_id = trimmed_or_absent(p.person_id);
  auto id = person_id ? edit_by_id(*conn, case_id, *person_id, name, p, code, contact)
                      : upsert_by_name(*conn, case_id, name, p, code, contact);
  if (!id) return std::unexpected(id.error());
  // The row is already written at this point, so a failure here means that the answer is missing,
  // not that the save was undone.
  auto item = read_person(*conn, case_id, *id);
  if (!item) return std::unexpected("读取已保存主体失败: " + item.error());
  return item;
}

std::vector<std::string> list_case_client_names(const std::filesystem::path& db_path, std::string_view case_id) {
  std::vector<std::string> out;
  auto conn = open_conn(db_path);
  if (!conn) return out;
  // The limit applies to rows before blanks and duplicates are dropped: eight rows with two equal
  // names give seven names, and a ninth client is not fetched to fill the gap.
  auto st = conn->query(
      "SELECT name FROM entities_persons WHERE case_id = ?1 AND is_our_client = 1 ORDER BY id ASC LIMIT 8", case_id);
  if (!st) return out;
  while (true) {
    auto row = st->step();
    // An error part way ends the loop like the last row does, and the names gathered so far are
    // returned.
    if (!row || !*row) break;
    if (st->column_type(0) != SQLITE_TEXT) continue;
    std::string name = util::trim(st->get<std::string>(0));
    // Names are compared after trimming, so "A" and "A " count once, at the place of the first.
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace db
