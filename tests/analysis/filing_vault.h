// A data root with the real engine and a case to export for the folder
// export tests: case c1 with a text file, a three-page PDF of which d2 is
// pages 2-3, and a text-only document; the engine run directly, with the
// export's fault hook when a test asks for it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "analysis/analysis_fixture.h"
#include "deliverables/deliverables_fixture.h"
#include "proc_util/io.h"
#include "support/temp_dir.h"

namespace analysistest {

using testsupport::read_file;

// Regular files below `dir` (path -> bytes).
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    files[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return files;
}

// A data root with the real engine; case c1 with a text file, a three-page
// PDF of which d2 is pages 2-3, and a text-only document.
class FilingVault {
 public:
  FilingVault() {
    install_engine(root());
    fs::create_directories(db().parent_path());
    fs::create_directories(root() / "files");
    auto r = db::ensure_schema(db(), root());
    EXPECT_TRUE(r) << r.error();
    dlvtest::python_json(root(), R"PY(
import fitz, hashlib, json, sqlite3
open('files/r1.txt', 'wb').write(b'contract bytes \x00\xff')
d = fitz.open()
for i in range(3): d.new_page().insert_text((50, 50), 'page %d' % (i + 1))
d.save('files/r2.pdf')
h = lambda p: hashlib.sha256(open(p, 'rb').read()).hexdigest()
c = sqlite3.connect('out/vault/tessorin.db')
c.execute("INSERT INTO cases (id, name, party_rules_version) VALUES ('c1', 'Loan', 8)")
c.execute("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) VALUES "
          "('r1', 'c1', 'a.txt', 'files/r1.txt', ?), ('r2', 'c1', 'b.pdf', 'files/r2.pdf', ?)",
          (h('files/r1.txt'), h('files/r2.pdf')))
c.execute("INSERT INTO documents (id, case_id, doc_title, raw_file_id, page_start, page_end, created_at) VALUES "
          "('d1', 'c1', '借款合同', 'r1', NULL, NULL, '1'), ('d2', 'c1', '一审判决', 'r2', 2, 3, '2'), "
          "('d3', 'c1', '转账发票', NULL, NULL, NULL, '3')")
c.execute("INSERT INTO blocks (id, case_id, doc_id, block_index, content_text) VALUES ('b1', 'c1', 'd3', 0, '发票 100 元')")
c.commit()
print('{}'))PY",
                         {});
  }
  fs::path root() const { return dir_.path(); }
  fs::path db() const { return root() / "out" / "vault" / "tessorin.db"; }
  // Runs the engine directly; after `fault` file steps (-1: none) it is
  // killed, or with `fault_kind` "raise" the step fails.
  proc_util::Output engine(const std::vector<std::string>& args, const std::string& input, int fault = -1,
                           const std::string& fault_kind = "") const {
    proc_util::Command cmd(testsupport::ScriptedEngine::python());
    cmd.arg("-m").arg("core.cli").arg("--db").arg(db().string()).arg("--vault-root").arg(root().string());
    for (const auto& a : args) cmd.arg(a);
    cmd.dir(root());
    cmd.env("PYTHONDONTWRITEBYTECODE", "1");
    if (fault >= 0) cmd.env("TESSORIN_EXPORT_FAULT_AFTER_STEPS", std::to_string(fault));
    if (!fault_kind.empty()) cmd.env("TESSORIN_EXPORT_FAULT_KIND", fault_kind);
    cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
    auto child = proc_util::spawn(cmd);
    EXPECT_TRUE(child) << child.error();
    auto out = proc_util::collect(*child, input);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : proc_util::Output{};
  }
  std::vector<std::string> export_args(const fs::path& target) const {
    return {"filing-export", "--case-id", "c1", "--target-dir", target.string(), "--config-stdin"};
  }
  std::string raw(const char* name) const { return read_file(root() / "files" / name); }

 private:
  testsupport::TempDir dir_;
};

}  // namespace analysistest
