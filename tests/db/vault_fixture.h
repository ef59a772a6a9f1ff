// A data root in a temporary folder holding a copy of the engine's base
// schema, with the vault database at its usual place inside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "db/migrations.h"
#include "db/vault.h"
#include "support/temp_dir.h"

namespace dbtest {

namespace fs = std::filesystem;

// The error text of a result, or "<success>" (never reads error() of a value).
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string("<success>") : r.error();
}

class Vault {
 public:
  explicit Vault(bool with_schema_file = true) {
    root_ = dir_ / "root";
    fs::create_directories(root_ / "core");
    if (with_schema_file) fs::copy_file(testsupport::source_dir() / "core" / "schema.sql", root_ / "core" / "schema.sql");
    db_ = root_ / "out" / "vault" / "tessorin.db";
  }
  const fs::path& root() const { return root_; }
  const fs::path& db() const { return db_; }
  const testsupport::TempDir& tmp() const { return dir_; }

  db::Connection conn() const {
    auto c = db::open_conn(db_);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  void exec(const std::string& sql) const {
    auto c = conn();
    auto r = c.exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  std::string text(const std::string& sql) const {
    auto c = conn();
    auto v = c.query_value<std::string>(sql);
    EXPECT_TRUE(v) << v.error();
    return v && *v ? **v : "<no row>";
  }
  std::set<std::string> columns(const std::string& table) const {
    auto c = conn();
    return db::table_columns(c, table).value();
  }
  // Every table with its columns: the whole shape of the vault.
  std::map<std::string, std::set<std::string>> shape() const {
    std::map<std::string, std::set<std::string>> out;
    auto c = conn();
    auto st = c.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'blocks_fts_%'");
    std::vector<std::string> names;
    while (st->step().value()) names.push_back(st->get<std::string>(0));
    for (const auto& n : names) out[n] = db::table_columns(c, n).value();
    return out;
  }

 private:
  testsupport::TempDir dir_;
  fs::path root_, db_;
};

}  // namespace dbtest
