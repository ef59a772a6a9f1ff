// A vault with the current schema (the real full-text table and its
// triggers) and helpers that write documents, pages, blocks and vectors as
// the engine does, for the search, scan and status tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cases/cases_fixture.h"
#include "db/search/hits.h"
#include "semantic/embedder.h"

namespace searchtest {

using casetest::Commands;
using casetest::text_of;
using util::Json;
using Ids = std::vector<std::string>;

// Tests fill this by position in braced lists, so the order of the fields matters and a new one
// belongs at the end. An empty doc, page or section is stored as NULL. The case must be set by
// hand to match that of the document.
struct BlockRow {
  std::string id;
  std::string text;
  std::optional<std::string> doc = "d1";
  std::optional<std::string> page = "p1";
  std::int64_t index = 0;
  std::optional<std::string> section = {};
  std::string case_id = "c1";
};

// A vector whose only non-zero component is `value` at `at`.
inline std::string one_hot_blob(std::size_t at, float value) {
  // The braces set all components to zero before one is written. The position must lie inside the
  // vector.
  semantic::Vector v{};
  v[at] = value;
  return semantic::vector_blob(v);
}

class SearchVault : public casetest::CaseVault {
 public:
  // Both cases exist before a test adds anything, so that a second case is at hand to show that
  // searches stay within their own.
  SearchVault() {
    add_case("c1");
    add_case("c2");
  }
  void add_doc(const std::string& id, const std::string& title, const std::string& case_id = "c1") const {
    auto c = conn();
    auto r = c.execute("INSERT INTO documents (id, case_id, doc_title, doc_type) VALUES (?1, ?2, ?3, 'contract')", id,
                       case_id, title);
    // A failed assertion ends only this helper: the test is marked as failed but goes on with its
    // next line. The same holds for the other writers below.
    ASSERT_TRUE(r) << r.error();
  }
  // The label and the image path follow from the arguments: page p2 with number 2 gets 第2页 and
  // img/p2.png.
  void add_page(const std::string& id, const std::string& doc, std::int64_t seq, const std::string& case_id = "c1") const {
    auto c = conn();
    auto r = c.execute(
        "INSERT INTO pages (id, case_id, doc_id, seq_page_num, printed_page_label, image_rel_path, width, height) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 100, 200)",
        id, case_id, doc, seq, "第" + std::to_string(seq) + "页", "img/" + id + ".png");
    ASSERT_TRUE(r) << r.error();
  }
  // The block gets the fixed box 1, 2, 3, 4, and tests that need a gap in it update the row
  // afterwards. The block type is left to the schema.
  void add_block(const BlockRow& b) const {
    auto c = conn();
    auto r = c.execute(
        "INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, section_key, content_text, bbox_x1, bbox_y1, "
        "bbox_x2, bbox_y2) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 2, 3, 4)",
        b.id, b.case_id, b.doc, b.page, b.index, b.section, b.text);
    ASSERT_TRUE(r) << r.error();
  }
  // The dimensions are written as 256 whatever the length of the blob, and a second vector under
  // the same key replaces the first.
  void put_vector(const std::string& block, const std::string& blob, const std::string& case_id = "c1",
                  const std::string& model = std::string(semantic::kLocalModelId)) const {
    auto c = conn();
    auto r = c.execute(
        "INSERT OR REPLACE INTO block_vectors (block_id, case_id, model_id, dimensions, vector_blob, content_hash) "
        "VALUES (?1, ?2, ?3, 256, ?4, 'h')",
        block, case_id, model, db::Blob{blob});
    ASSERT_TRUE(r) << r.error();
  }
  // The local embedder's vector of `text`, stored for `block`.
  void embed_block(const std::string& block, const std::string& text, const std::string& case_id = "c1") const {
    // The text need not be the block's own: a test can give a block the query's vector and so fix
    // its place in the scan.
    put_vector(block, semantic::vector_blob(semantic::embed_text_local_builtin(text)), case_id);
  }
};

inline Ids ids_of(const std::vector<db::SearchHit>& hits) {
  Ids out;
  for (const auto& h : hits) out.push_back(h.block_id);
  return out;
}

}  // namespace searchtest
