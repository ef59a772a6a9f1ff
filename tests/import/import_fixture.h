// A data root holding a copy of the real engine (core/ and engines/) and a
// vault with one case "c1", for driving the import through real processes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/vault.h"
#include "sidecar/single_item.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

namespace importtest {

namespace fs = std::filesystem;

// Copies a folder tree, leaving out Python's byte-code caches.
inline void copy_tree(const fs::path& from, const fs::path& to) {
  // An existing target is accepted and existing files are overwritten, so copying onto a populated
  // tree merges into it and leaves extra files in place.
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) {
    // The name is tested before the kind of entry, and subfolders come back through this function,
    // so a cache folder is left out whole at any depth.
    if (e.path().filename() == "__pycache__") continue;
    if (e.is_directory()) copy_tree(e.path(), to / e.path().filename());
    else fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
  }
}

inline fs::path fixture(const std::string& name) { return fs::path(TESSORIN_TEST_FIXTURES) / name; }

// Each instance has a temporary folder and database of its own, so rows and run files of one test
// cannot reach another. The runner paths point into the copied tree, not the source tree.
class EngineRoot {
 public:
  EngineRoot() {
    copy_tree(testsupport::source_dir() / "core", root() / "core");
    copy_tree(testsupport::source_dir() / "engines", root() / "engines");
    // The tables must exist before the insert below. A constructor cannot use ASSERT, which
    // returns a value-less return from a function, so a failed schema is recorded and construction
    // goes on.
    auto r = db::ensure_schema(db_path(), root());
    EXPECT_TRUE(r) << r.error();
    exec("INSERT INTO cases (id, name) VALUES ('c1', 'Case one')");
  }
  const fs::path& root() const { return dir_.path(); }
  fs::path db_path() const { return root() / "out" / "vault" / "tessorin.db"; }
  fs::path office_runner() const { return root() / "engines/office-parsing/scripts/office_runner.py"; }
  fs::path vision_runner() const { return root() / "engines/vlm-scan-transcription/scripts/runner.py"; }
  fs::path media_runner() const { return root() / "engines/media-transcription/scripts/media_runner.py"; }
  // The folder is tied to case "c1", the same case that request() names. An item from "shared.xls"
  // has the stem "shared", and its output is looked for in runs() / "shared".
  fs::path runs() const { return root() / "out" / "vault" / "runs" / "c1"; }
  // Writes a file under the data root's "inbox" folder.
  fs::path write(const std::string& rel, const std::string& content) const { return dir_.write("inbox/" + rel, content); }

  // ASSERT needs a void function and leaves just this one: after a failed statement the test is
  // marked failed but the caller carries on.
  void exec(const std::string& sql) const {
    auto c = db::open_conn(db_path());
    ASSERT_TRUE(c) << c.error();
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  // The result has two layers: an error outside, an absent row inside. Both give -1, which a COUNT
  // cannot return, so a failed query is not mistaken for zero rows.
  std::int64_t count(const std::string& sql) const {
    auto c = db::open_conn(db_path());
    auto v = c->query_value<std::int64_t>(sql);
    EXPECT_TRUE(v) << v.error() << "\n" << sql;
    return v && *v ? **v : -1;
  }
  // "<no row>" stands in for an error or an absent row, keeping both apart from a stored empty
  // text.
  std::string text(const std::string& sql) const {
    auto c = db::open_conn(db_path());
    auto v = c->query_value<std::string>(sql);
    EXPECT_TRUE(v) << v.error() << "\n" << sql;
    return v && *v ? **v : "<no row>";
  }

  sidecar::SingleItemRequest request(const fs::path& source, const fs::path& runner,
                                     std::string config = "{}") const {
    sidecar::SingleItemRequest r;
    // A fresh control for each request keeps the state of one item's job from carrying over to the
    // next.
    r.control = std::make_shared<state::JobControl>();
    r.python = testsupport::ScriptedEngine::python();
    r.runner = runner;
    r.vault_root = root();
    r.db_path = db_path();
    r.case_id = "c1";
    r.source = source;
    r.display_name = source.filename().string();
    r.stem = source.stem().string();
    r.runner_config = std::move(config);
    return r;
  }

 private:
  testsupport::TempDir dir_;
};

// One announcement of an item.
struct Said {
  // An empty optional means the number was not given, which differs from a given 0.
  std::string stage, event;
  std::optional<std::uint64_t> page, total, elapsed_ms, total_tokens;
  std::string message;
};

// The callback from fn() holds a pointer to this object, so the recorder must outlive the item
// that reports to it.
class Recorder {
 public:
  sidecar::ItemProgress fn() {
    return [this](const std::string& stage, const std::string& event, std::optional<std::uint64_t> page,
                  std::optional<std::uint64_t> total, std::optional<std::uint64_t> elapsed,
                  std::optional<std::uint64_t> tokens, const std::string& message) {
      // The lock is held while on_event runs, which keeps said.back() valid for it. A hook that
      // announces again through the same recorder would block on this mutex. The readers below
      // take no lock, so call them once the item has finished, or from within the hook.
      std::lock_guard<std::mutex> l(mutex_);
      said.push_back({stage, event, page, total, elapsed, tokens, message});
      if (on_event) on_event(said.back());
    };
  }
  // Repeats are dropped when adjacent: stages A, A, B, A give A, B, A, so a return to an earlier
  // stage stays visible.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& s : said)
      if (out.empty() || out.back() != s.stage) out.push_back(s.stage);
    return out;
  }
  // Gives the first match. The pointer leads into the vector and may dangle after the next
  // announcement.
  const Said* find(const std::string& event) const {
    for (const auto& s : said)
      if (s.event == event) return &s;
    return nullptr;
  }
  std::string dump() const {
    std::string out;
    for (const auto& s : said) out += s.stage + "/" + s.event + ": " + s.message + "\n";
    return out;
  }
  std::vector<Said> said;
  std::function<void(const Said&)> on_event;

 private:
  std::mutex mutex_;
};

// Null when the outcome holds another alternative. The pointer leads into the outcome, which must
// stay alive while it is used.
template <class T>
const T* as(const sidecar::ItemOutcome& o) {
  return std::get_if<T>(&o);
}

}  // namespace importtest
