// A vault with the current schema and helpers that write documents, pages
// and blocks as the engine's ingest does, for the document and reader tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cases/cases_fixture.h"

namespace doctest {

using casetest::Commands;
using casetest::error_of;
using casetest::text_of;
using util::Json;

// Tests fill these fields by position, so their order is part of the contract. {"p1"} is page 1 of
// d1 with source r1, and {"p2", "d1", 2} changes the page number alone. A field inserted in the
// middle would silently shift the later values in such lists.
struct PageSpec {
  std::string id;
  std::string doc = "d1";
  std::int64_t seq = 1;
  std::optional<std::string> raw = "r1";
  std::string image = "out/vault/runs/c1/doc/pages/page_0001.png";
};

// The page does not determine the document here. A block on a page of d2 has to name d2 in the
// last field too, as in {"b2", "p3", 0, "附件正文", {}, {}, "d2"}, or its row would say d1.
struct BlockSpec {
  std::string id;
  std::string page = "p1";
  std::int64_t index = 0;
  std::string text = "正文";
  std::optional<std::string> markdown = {};
  std::optional<std::string> section = {};
  std::string doc = "d1";
};

class DocVault : public casetest::CaseVault {
 public:
  // A case with one source file r1 and one document d1 cut from it.
  explicit DocVault(const std::string& case_id = "c1") {
    // Rows are written parent first: r1 refers to the case and d1 refers to both.
    add_case(case_id);
    add_raw("r1", "合同.pdf", "inbox/合同.pdf", case_id);
    add_doc("d1", "合同", "r1", case_id);
  }

  void add_raw(const std::string& id, const std::optional<std::string>& name, const std::string& rel,
               const std::string& case_id = "c1", const std::string& hash = "") const {
    // Size and type are fixed at 1 and 'pdf' whatever the name says, so a test must not read
    // meaning into them.
    run("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size, file_type) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1, 'pdf')",
        id, case_id, name, rel, hash);
  }
  void add_doc(const std::string& id, const std::string& title, const std::optional<std::string>& raw,
               const std::string& case_id = "c1") const {
    run("INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, page_end, "
        "markdown_rel_path) VALUES (?1, ?2, ?3, ?4, 'contract', 1, 1, NULL)",
        id, case_id, raw, title);
  }
  void add_page(const PageSpec& p, const std::string& case_id = "c1") const {
    run("INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path, width, height) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1240, 1754)",
        p.id, case_id, p.doc, p.raw, p.seq, p.image);
  }
  // The source file is fixed at r1, even for a block whose page was given another one.
  void add_block(const BlockSpec& b, const std::string& case_id = "c1") const {
    run("INSERT INTO blocks (id, case_id, doc_id, page_id, raw_file_id, block_index, section_key, block_type, "
        "content_text, content_markdown) VALUES (?1, ?2, ?3, ?4, 'r1', ?5, ?6, 'paragraph', ?7, ?8)",
        b.id, case_id, b.doc, b.page, b.index, b.section, b.text, b.markdown);
  }
  void add_pending(const std::string& id, const std::string& doc, const std::optional<std::string>& page,
                   const std::string& status = "pending", const std::string& category = "low_confidence",
                   const std::string& case_id = "c1") const {
    run("INSERT INTO pending_verifications (id, case_id, doc_id, page_id, item_category, prompt_message, status) "
        "VALUES (?1, ?2, ?3, ?4, ?5, '请核对', ?6)",
        id, case_id, doc, page, category, status);
  }

  // Runs one statement with bound values.
  template <class... A>
  void run(const std::string& sql, const A&... args) const {
    auto c = conn();
    auto r = c.execute(sql, args...);
    // ASSERT_TRUE returns from this helper alone. The test is marked as failed but carries on with
    // its next statement.
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  // Rows of blocks_fts that match the words.
  std::int64_t fts_hits(const std::string& words) const {
    // The double quotes make the words one phrase, so none of them is read as a query operator.
    // The words themselves must not contain a double quote. A query without a value gives -1,
    // which cannot be mistaken for zero hits.
    auto c = conn();
    return c.query_value<std::int64_t>("SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH ?1",
                                       "\"" + words + "\"")
        .value()
        .value_or(-1);
  }
};

}  // namespace doctest
