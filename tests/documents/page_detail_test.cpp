// The page detail: page choice, page row, direction, source extension,
// blocks with boxes and the page's pending items.
#include "db/page_detail.h"
#include "documents/documents_fixture.h"

namespace {

using namespace doctest;

// The ordered JSON type keeps the order of insertion, so comparing these lists checks the key
// order of a record as well as its set of keys.
std::vector<std::string> keys_of(const util::OrderedJson& object) {
  std::vector<std::string> out;
  for (const auto& [k, _] : object.items()) out.push_back(k);
  return out;
}

TEST(PageDetail, MissingPageNumberShowsTheFirstPage) {
  DocVault v;
  // The pages are inserted as 5, 1, 2, so the first page has to be chosen by number, not by the
  // order of the rows.
  for (auto [id, seq] : {std::pair{"p5", 5}, {"p1", 1}, {"p2", 2}}) v.add_page({id, "d1", seq});
  struct Case { std::int64_t asked, shown; };
  // An absent number leads to the first page, not to the nearest: 3 shows page 1 although 2 and 5
  // exist, and so does 99.
  for (const auto& c : {Case{3, 1}, {0, 1}, {-1, 1}, {99, 1}, {5, 5}, {2, 2}}) {
    auto p = db::get_document_page(v.db(), "c1", "d1", c.asked);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->seq_page_num, c.shown) << c.asked;
    EXPECT_EQ(p->page_id, "p" + std::to_string(c.shown));
    EXPECT_EQ(p->page_numbers_in_doc, (std::vector<std::int64_t>{1, 2, 5}));
    // The total counts rows; the highest number, 5, would be wrong for a document with gaps.
    EXPECT_EQ(p->total_doc_pages, 3);
  }
  v.add_page({"p2b", "d1", 2});
  auto twice = db::get_document_page(v.db(), "c1", "d1", 2);
  ASSERT_TRUE(twice) << twice.error();
  // A repeated number is kept in the list, so the list and the total stay equal in length.
  EXPECT_EQ(twice->page_numbers_in_doc, (std::vector<std::int64_t>{1, 2, 2, 5}));
  EXPECT_EQ(twice->total_doc_pages, 4);
}

TEST(PageDetail, DocumentWithoutPagesInTheCase) {
  DocVault v;
  v.add_case("c2");
  v.add_page({"p1"});
  v.add_doc("d2", "空", "r1");
  // A document of another case, one without pages and an unknown one all give the same message.
  for (auto [c, d] : {std::pair{"c2", "d1"}, {"c1", "d2"}, {"c1", "nope"}})
    EXPECT_EQ(error_of(db::get_document_page(v.db(), c, d, 1)), "文书 " + std::string(d) + " 暂无页面数据");
}

TEST(PageDetail, UnreadablePageRowColumns) {
  struct Case { std::string sql, want; };
  // SQLite can store a value of another type than the column declares, which is how these rows
  // come about. Columns of the page row report with the prefix 读取页面失败, while the list of page
  // numbers and the blocks pass on the bare error. The index counts the columns of the respective
  // query from zero.
  const Case cases[] = {
      {"UPDATE pages SET width = 'wide'", "读取页面失败: Invalid column type Text at index: 6, name: width"},
      {"UPDATE pages SET orientation = 1.5", "读取页面失败: Invalid column type Real at index: 8, name: orientation"},
      {"UPDATE pages SET image_rel_path = NULL",
       "读取页面失败: Invalid column type Null at index: 5, name: image_rel_path"},
      {"UPDATE documents SET doc_type = x'07'", "读取页面失败: Invalid column type Blob at index: 2, name: doc_type"},
      {"DELETE FROM documents", "读取页面失败: Query returned no rows"},
      {"UPDATE pages SET seq_page_num = 'one'", "Invalid column type Text at index: 0, name: seq_page_num"},
      {"UPDATE blocks SET content_text = x'05'", "Invalid column type Blob at index: 4, name: content_text"},
      {"UPDATE blocks SET bbox_y2 = 'x', bbox_x1 = 1", "Invalid column type Text at index: 9, name: bbox_y2"},
      // Lenient columns: another type reads as absent.
      {"UPDATE pages SET reading_direction = 3, layout_overview = x'00'", ""},
      {"UPDATE raw_files SET file_name = x'01'", ""},
  };
  // Each statement damages the rows for good, so every case gets its own vault.
  for (const auto& c : cases) {
    DocVault v;
    v.add_page({"p1"});
    v.add_block({"b1"});
    v.exec(c.sql);
    auto p = db::get_document_page(v.db(), "c1", "d1", 1);
    EXPECT_EQ(p ? std::string() : p.error(), c.want) << c.sql;
  }
}

TEST(PageDetail, ReadingDirectionFromStoredValueAndOverview) {
  struct Case { std::optional<std::string> stored, overview; std::string want; };
  // A stored vertical_rl, once trimmed, wins over any overview. Everything else, including ltr and
  // the upper-case spelling, leaves the choice to the overview. Words for vertical writing there
  // give vertical_rl, but not when it also mentions a seam stamp or a page footer, as in the sixth
  // and seventh cases.
  const Case cases[] = {
      {" vertical_rl ", "页眉", "vertical_rl"},
      {"VERTICAL_RL", std::nullopt, "ltr"},
      {"VERTICAL_RL", "通篇竖排", "vertical_rl"},
      {"ltr", "全文竖排的判决书", "vertical_rl"},
      {std::nullopt, "右起", "vertical_rl"},
      {std::nullopt, "右起，骑缝章", "ltr"},
      {std::nullopt, "縦書き、页脚", "ltr"},
      {"", "", "ltr"},
      {std::nullopt, std::nullopt, "ltr"},
      {"vertical", "横排正文", "ltr"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::derive_reading_direction(c.stored, c.overview), c.want)
        << c.stored.value_or("<null>") << " / " << c.overview.value_or("<null>");

  DocVault v;
  v.add_page({"p1"});
  // The stored ltr and the overview disagree on purpose, to show that the page detail uses the
  // derived direction and not the column.
  v.exec("UPDATE pages SET reading_direction = 'ltr', layout_overview = '竖排古籍'");
  EXPECT_EQ(db::get_document_page(v.db(), "c1", "d1", 1)->reading_direction, "vertical_rl");
}

TEST(PageDetail, SourceExtension) {
  using O = std::optional<std::string>;
  struct Case { O name, rel, want; };
  // A file name that is present settles the matter even without an extension, so "noext" gives
  // none although the path ends in .docx. Only the last part of a path counts, so the dot in
  // sub.dir is ignored. A leading dot, as in .bashrc, starts no extension.
  const Case cases[] = {
      {"Report.PDF", "x/y.docx", "pdf"},
      {"noext", "x/y.docx", std::nullopt},
      {"a.  ", std::nullopt, std::nullopt},
      {"a. Txt ", std::nullopt, "txt"},
      {".bashrc", std::nullopt, std::nullopt},
      {std::nullopt, "inbox/sub.dir/合同.Docx", "docx"},
      {std::nullopt, "inbox/sub.dir/README", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::string("a.\xff"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::source_extension(c.name, c.rel), c.want) << c.name.value_or("<null>") << " " << c.rel.value_or("<null>");

  // The page's own source file stands in when the document names none.
  DocVault v;
  v.add_raw("r2", "x", "inbox/扫描件.TIF");
  v.exec("UPDATE raw_files SET file_name = x'00' WHERE id = 'r2'");  // unreadable: counts as absent
  v.add_doc("d2", "扫描件", std::nullopt);
  // d2 names no source file, so r2 is reachable only through this page. Its name is unreadable,
  // which makes the path supply the extension, .TIF in lower case.
  v.add_page({"p1", "d2", 1, "r2"});
  auto p = db::get_document_page(v.db(), "c1", "d2", 1);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->source_file_name, std::nullopt);
  EXPECT_EQ(p->source_file_rel_path, "inbox/扫描件.TIF");
  EXPECT_EQ(p->source_ext, "tif");
}

TEST(PageDetail, BlocksWithBoxesAndTheRecordsInKeyOrder) {
  DocVault v;
  v.add_page({"p1"});
  v.add_page({"p2", "d1", 2});
  // The blocks are inserted as 3, 1, 2 and must come back by index. bx lies on another page and
  // must not appear.
  v.add_block({"b3", "p1", 3, "第三", std::string("**第三**"), "verbatim_text"});
  v.add_block({"b1", "p1", 1, "第一"});
  v.add_block({"b2", "p1", 2, "第二", std::string("")});
  v.add_block({"bx", "p2", 0, "别页"});
  // x1 decides whether there is a box. b1 has nothing but x1 and gets a box with zeros for the
  // rest, while b2 has the other three and gets none.
  v.exec("UPDATE blocks SET bbox_x1 = 12.5 WHERE id = 'b1'");
  v.exec("UPDATE blocks SET bbox_y1 = 1, bbox_x2 = 2, bbox_y2 = 3 WHERE id = 'b2'");
  v.exec("UPDATE blocks SET bbox_x1 = 1, bbox_y1 = 2, bbox_x2 = 30, bbox_y2 = 40, timestamp_start_ms = 1500, "
         "timestamp_end_ms = 4000 WHERE id = 'b3'");
  auto p = db::get_document_page(v.db(), "c1", "d1", 1);
  ASSERT_TRUE(p) << p.error();
  const auto j = db::to_json(*p);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{
                            "case_id", "doc_id", "doc_title", "doc_type", "page_id", "seq_page_num", "total_doc_pages",
                            "page_numbers_in_doc", "printed_page_label", "overprint_num", "image_rel_path", "width",
                            "height", "orientation", "reading_direction", "source_file_name", "source_file_rel_path",
                            "source_ext", "blocks", "pending_verifications"}));
  ASSERT_EQ(j["blocks"].size(), 3u);
  EXPECT_EQ(keys_of(j["blocks"][0]),
            (std::vector<std::string>{"block_id", "block_index", "section_key", "block_type", "content_text",
                                      "content_markdown", "bbox", "timestamp_start_ms", "timestamp_end_ms"}));
  // The exact text fixes the details a looser comparison would miss: coordinates are written as
  // floating-point numbers, a missing time is null, and a block without Markdown repeats its plain
  // text there.
  EXPECT_EQ(util::dump_compact(j["blocks"][0]),
            R"({"block_id":"b1","block_index":1,"section_key":null,"block_type":"paragraph","content_text":"第一",)"
            R"("content_markdown":"第一","bbox":{"x1":12.5,"y1":0.0,"x2":0.0,"y2":0.0},"timestamp_start_ms":null,)"
            R"("timestamp_end_ms":null})");
  EXPECT_TRUE(j["blocks"][1]["bbox"].is_null()) << "no x1, no box";
  EXPECT_EQ(j["blocks"][1]["content_markdown"], "") << "an empty Markdown is no NULL";
  EXPECT_EQ(util::dump_compact(j["blocks"][2]["bbox"]), R"({"x1":1.0,"y1":2.0,"x2":30.0,"y2":40.0})");
  EXPECT_EQ(j["blocks"][2]["timestamp_end_ms"], 4000);
  EXPECT_EQ(j["doc_title"], "合同");
  EXPECT_EQ(j["source_ext"], "pdf");
  EXPECT_EQ(j["width"], 1240);
}

TEST(PageDetail, AtMostAHundredPendingItemsOfThePage) {
  DocVault v;
  v.add_page({"p1"});
  v.add_page({"p2", "d1", 2});
  // v000 to v109 are confirmed and the last ten, v110 to v119, are pending. The padding with zeros
  // makes the text order of the ids equal to their numeric order.
  for (int i = 0; i < 120; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "v%03d", i);
    v.add_pending(id, "d1", "p1", i < 110 ? "confirmed" : "pending");
  }
  // This pending item belongs to the other page; if it were let in, it would take a place among
  // the pending ones at the front.
  v.add_pending("w1", "d1", "p2");
  auto p = db::get_document_page(v.db(), "c1", "d1", 1);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->pending_verifications.size(), 100u);
  EXPECT_EQ(p->pending_verifications[0].id, "v110") << "pending items first";
  EXPECT_EQ(p->pending_verifications[10].id, "v000");
  // The ten pending items leave 90 places for confirmed ones, which are v000 to v089. The limit
  // thus applies after sorting, or the pending items could have been cut off.
  EXPECT_EQ(p->pending_verifications.back().id, "v089");
}

TEST(PageImageLookup, PageOfTheCaseWithItsStoredDirection) {
  DocVault v;
  v.add_page({"p1"});
  v.add_page({"p2", "d1", 2});
  v.add_case("c2");
  // The trailing blank must come back as stored: this lookup returns the column's value unchanged,
  // unlike the page detail, which trims it and derives a direction.
  v.exec("UPDATE pages SET reading_direction = 'vertical_rl ' WHERE id = 'p2'");
  struct Case { const char* case_id; const char* page; std::string want; };
  const Case cases[] = {
      {"c1", "p1", "out/vault/runs/c1/doc/pages/page_0001.png|ltr"},
      {"c1", "p2", "out/vault/runs/c1/doc/pages/page_0001.png|vertical_rl "},
      {"c2", "p1", "查询页面原件路径失败: Query returned no rows"},
  };
  for (const auto& c : cases) {
    // The pair holds the image path first and the direction second. Page p1 asked for under c2
    // finds no row, so a page id alone is not enough.
    auto r = db::get_page_image_and_dir(v.db(), c.case_id, c.page);
    EXPECT_EQ(r ? r->first + "|" + r->second : r.error(), c.want);
  }
}

}  // namespace
