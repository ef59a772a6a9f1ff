// core/schema.sql makes a new vault in one script; the application's
// migrations bring an existing vault to the same tables. Both spell the
// application's tables, their indexes and the migrated columns of the base
// tables; these tests hold the two spellings equal, so they cannot drift.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/migrations.h"
#include "db/vault.h"
#include "vault_fixture.h"

namespace {

using dbtest::Vault;

// White space collapsed to single spaces and dropped inside parentheses and
// before commas, so layout alone never counts as a difference.
std::string normalise(const std::string& sql) {
  std::string out;
  bool space = false;
  for (char c : sql) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space && c != ')' && c != ',' && out.back() != '(') out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The column definitions and table constraints of a CREATE TABLE text, in
// order: its body split at the commas outside parentheses and quotes.
std::vector<std::string> definitions(const std::string& create) {
  const auto open = create.find('('), close = create.rfind(')');
  std::vector<std::string> parts;
  std::string part;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = open + 1; i < close; ++i) {
    const char c = create[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(normalise(part));
      part.clear();
      continue;
    }
    part += c;
  }
  parts.push_back(normalise(part));
  return parts;
}

std::string first_word(const std::string& definition) { return definition.substr(0, definition.find(' ')); }

struct Shape {
  std::map<std::string, std::vector<std::string>> tables;  // name -> definitions
  std::map<std::string, std::string> others;                // index or trigger name -> its text
};

Shape shape_of(db::Connection& conn) {
  Shape s;
  auto st = conn.prepare("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL");
  while (st->step().value()) {
    const auto type = st->get<std::string>(0), name = st->get<std::string>(1), sql = st->get<std::string>(2);
    if (type == "table") s.tables[name] = definitions(sql);
    else s.others[name] = normalise(sql);
  }
  return s;
}

// The base tables whose columns the migrations add, as an old engine might
// have left them: the primary key alone.
const std::vector<std::string> kMigratedTables = {"cases", "documents", "entities_persons", "pages", "raw_files"};
// Base tables the migrations build on without changing them, with the
// columns they name.
const std::map<std::string, std::string> kBaseTables = {
    {"blocks", "(id TEXT PRIMARY KEY, case_id TEXT, doc_id TEXT, page_id TEXT, block_index INTEGER, content_text TEXT)"},
    {"entities_events", "(id TEXT PRIMARY KEY, doc_id TEXT)"},
    {"entities_finance", "(id TEXT PRIMARY KEY, doc_id TEXT)"},
    {"entities_stamps", "(id TEXT PRIMARY KEY, doc_id TEXT)"},
};

TEST(SchemaParity, SchemaFileAndMigrationsSpellTheSameTables) {
  Vault fresh;
  ASSERT_TRUE(db::ensure_schema(fresh.db(), fresh.root()));
  auto fresh_conn = fresh.conn();
  const Shape file = shape_of(fresh_conn);

  Vault old;
  for (const auto& t : kMigratedTables) old.exec("CREATE TABLE " + t + " (id TEXT PRIMARY KEY)");
  for (const auto& [t, columns] : kBaseTables) old.exec("CREATE TABLE " + t + " " + columns);
  auto conn = old.conn();
  auto r = db::run_app_migrations(conn, old.db(), old.root());
  ASSERT_TRUE(r) << r.error();
  const Shape migrated = shape_of(conn);

  // Every table the migrations create: the same definitions in the same order.
  std::size_t created = 0;
  for (const auto& [name, defs] : migrated.tables) {
    if (std::ranges::find(kMigratedTables, name) != kMigratedTables.end() || kBaseTables.contains(name)) continue;
    ++created;
    ASSERT_TRUE(file.tables.contains(name)) << name << " is missing from core/schema.sql";
    EXPECT_EQ(file.tables.at(name), defs) << name;
  }
  EXPECT_GT(created, 0u);

  // Every column they add to a base table: the same definition, and the
  // added columns in the same order as core/schema.sql lists them.
  for (const auto& name : kMigratedTables) {
    const auto& defs = migrated.tables.at(name);
    ASSERT_GT(defs.size(), 1u) << name;
    const std::vector<std::string> added(defs.begin() + 1, defs.end());
    std::set<std::string> columns;
    for (const auto& d : added) columns.insert(first_word(d));
    std::vector<std::string> in_file;
    for (const auto& d : file.tables.at(name))
      if (columns.contains(first_word(d))) in_file.push_back(d);
    EXPECT_EQ(in_file, added) << name;
  }

  // Their indexes and triggers.
  for (const auto& [name, sql] : migrated.others) {
    ASSERT_TRUE(file.others.contains(name)) << name << " is missing from core/schema.sql";
    EXPECT_EQ(file.others.at(name), sql) << name;
  }
  for (const char* name : {"blocks_version_after_insert", "blocks_version_after_delete", "blocks_version_after_update",
                           "idx_events_doc", "idx_finance_doc", "idx_stamps_doc"})
    EXPECT_TRUE(migrated.others.contains(name)) << name;
}

}  // namespace
