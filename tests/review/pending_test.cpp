/*
 * Checks the queue of items awaiting verification: its order and filters, the context joined to an
 * item, and the storing of a verdict. fill_queue builds the shared data and kAll states the
 * resulting order, so a new row there means revising kAll and the expected lists. Listings run
 * through db::query_pending_internal, which also takes a page and a limit, and through the
 * command, which has three filters. The update tests compare the command's answer with the stored
 * row and cover ids that are unknown, beyond the listing's cap or deleted during the update.
 */
#include <gtest/gtest.h>

#include "db/pending.h"
#include "review/review_fixture.h"

namespace {

using namespace reviewtest;

// Case c1: two documents, three pages, one block, and items that exercise
// every sort key; case c2 holds an item that must never show in c1.
void fill_queue(const ReviewVault& v) {
  v.add_case("c1");
  v.add_case("c2");
  v.exec(
      "INSERT INTO documents (id, case_id, doc_title) VALUES ('dA', 'c1', 'Alpha'), ('dB', 'c1', 'Beta');"
      "INSERT INTO pages (id, case_id, doc_id, seq_page_num, printed_page_label, overprint_num, image_rel_path) VALUES "
      "('pA1', 'c1', 'dA', 1, NULL, NULL, NULL), ('pA2', 'c1', 'dA', 2, '2', 'X', 'img/a2.png'),"
      "('pB1', 'c1', 'dB', 1, NULL, NULL, NULL);"
      "INSERT INTO blocks (id, case_id, page_id, section_key, content_text) VALUES ('bk1', 'c1', 'pA2', 's1', 'hello');");
  // Fields are id, document, page, block, category and status; the last two default to
  // low_confidence and pending. The block "gone" and the document "all" exist in no table, so v04
  // and v08 show that an item survives when its joins find nothing.
  const PendingRow rows[] = {
      {"v01", "dB", "pB1", {}},
      {"v02", "dA", "pA2", "bk1", "stamp_overlap"},
      {"v03", "dA", "pA1", {}},
      {"v04", {}, {}, "gone"},                       // nothing joined: no document sorts first
      {"v05", "dA", "pA1", {}, "low_confidence", "confirmed"},
      {"v06", {}, {}, {}, "low_confidence", "confirmed"},
      {"v07", "dA", "pA1", {}, "low_confidence", "ignored"},
      {"v08", "all", {}, {}},                        // a document literally named "all"
      {"v09", "dA", "pA1", {}, "All", "All"},        // capitals are just other values
      {"v10", "dA", {}, {}},                         // no page: first within its document
  };
  for (const auto& r : rows) v.add_pending("c1", r);
  // Points at a document and page of c1 although it belongs to c2, so a listing that went by the
  // document's case would wrongly show it.
  v.add_pending("c2", {"w01", "dA", "pA1", {}});
}

// Pending comes first, then confirmed, ignored and other statuses. Within a status, items without
// a known document lead, then Alpha before Beta, then by page number with no page first. So v10
// (no page), v03 (page 1) and v02 (page 2) precede v01 in Beta, and v06 without a document
// precedes v05.
const Ids kAll = {"v04", "v08", "v10", "v03", "v02", "v01", "v06", "v05", "v07", "v09"};

TEST(ListPending, OrderAndFiltersAreExactAndBound) {
  ReviewVault v;
  fill_queue(v);
  using O = std::optional<std::string>;
  struct Case { O status, category, doc, page; std::int64_t limit; Ids want; };
  // An empty string switches off any of the four filters, but "all" does so just for status and
  // category: as a document id it is an ordinary value and finds v08. With limit 2 the result is
  // the first two entries of kAll, so the limit applies after sorting too.
  const Case cases[] = {
      {{}, {}, {}, {}, 500, kAll},
      {"", "", "", "", 500, kAll},
      {"all", "all", {}, {}, 500, kAll},
      {"All", {}, {}, {}, 500, {"v09"}},
      {" all", {}, {}, {}, 500, {}},
      {{}, "All", {}, {}, 500, {"v09"}},
      {{}, "all ", {}, {}, 500, {}},
      {"pending", {}, {}, {}, 500, {"v04", "v08", "v10", "v03", "v02", "v01"}},
      {"confirmed", "low_confidence", {}, {}, 500, {"v06", "v05"}},
      {{}, "stamp_overlap", {}, {}, 500, {"v02"}},
      {{}, {}, "all", {}, 500, {"v08"}},
      {{}, {}, "dA", {}, 500, {"v10", "v03", "v02", "v05", "v07", "v09"}},
      {"all", {}, "dA", "pA1", 100, {"v03", "v05", "v07", "v09"}},
      {{}, {}, {}, "pA1", 500, {"v03", "v05", "v07", "v09"}},
      {"pending", {}, {}, {}, 2, {"v04", "v08"}},  // the limit is bound after the filters
      {{}, {}, {}, {}, 0, {}},
      {"pending' OR '1'='1", {}, {}, {}, 500, {}},  // a filter value is never SQL
  };
  // The function gets its own connection and the command layer the database; both must give the
  // same result.
  auto conn = v.conn();
  Commands cmd(v.root(), v.db());
  for (const auto& c : cases) {
    auto listed = db::query_pending_internal(conn, "c1", c.status, c.category, c.doc, c.page, c.limit);
    ASSERT_TRUE(listed) << listed.error();
    Ids got;
    for (const auto& item : *listed) got.push_back(item.id);
    EXPECT_EQ(got, c.want) << c.status.value_or("-") << " / " << c.category.value_or("-") << " / "
                           << c.doc.value_or("-") << " / " << c.page.value_or("-") << " / " << c.limit;
    // The command takes neither a page nor a limit and stops at 500 items, so just the rows
    // without a page and with limit 500 can be compared with it.
    if (c.page || c.limit != 500) continue;
    // The command passes its three filters on unchanged (null = absent).
    auto as_json = [](const O& o) { return o ? Json(*o) : Json(nullptr); };
    auto answer = cmd.call("list_pending_verifications", {{"caseId", "c1"},
                                                           {"status", as_json(c.status)},
                                                           {"category", as_json(c.category)},
                                                           {"docId", as_json(c.doc)}});
    EXPECT_EQ(ids_of(answer), c.want) << "command, " << c.status.value_or("-") << " / " << c.category.value_or("-");
  }
}

TEST(ListPending, RecordCarriesItsContextAndAnExcerptOfCharacters) {
  ReviewVault v;
  fill_queue(v);
  std::string long_text, want_excerpt;
  for (int i = 0; i < 100; ++i) long_text += "证据\n";  // 300 characters, 700 bytes
  // 80 times three characters is an excerpt of 240 characters, line breaks included. In UTF-8 that
  // is 560 bytes, so a cut counted in bytes would come out shorter and could split a character.
  for (int i = 0; i < 80; ++i) want_excerpt += "证据\n";
  {
    // The text is bound as a parameter, and the scope closes the connection before the command
    // reads.
    auto c = v.conn();
    ASSERT_TRUE(c.execute("INSERT INTO blocks (id, case_id, page_id, content_text) VALUES ('bk300', 'c1', 'pB1', ?1)",
                          long_text));
  }
  // Same document and page as v01, so the two differ in their block alone.
  v.add_pending("c1", {"v11", "dB", "pB1", "bk300"});
  Commands cmd(v.root(), v.db());
  auto answer = cmd.call("list_pending_verifications", {{"caseId", "c1"}, {"docId", "dB"}});
  ASSERT_TRUE(answer) << answer.error();
  // The inner parentheses are needed because the preprocessor would split the macro argument at
  // the comma within the braces.
  ASSERT_EQ(ids_of(answer), (Ids{"v01", "v11"}));
  EXPECT_EQ((*answer)[1]["block_excerpt"], want_excerpt);
  EXPECT_EQ((*answer)[0]["block_excerpt"], "") << "no block: empty text, not null";

  auto all = cmd.call("list_pending_verifications", {{"caseId", "c1"}});
  ASSERT_TRUE(all) << all.error();
  // v04 joins to nothing, so its dump shows which members turn null and that the excerpt alone
  // becomes an empty string. The unknown block id is still reported as stored.
  EXPECT_EQ(util::dump_compact((*all)[0]),
            R"({"id":"v04","case_id":"c1","doc_id":null,"doc_title":null,"page_id":null,"seq_page_num":null,)"
            R"("printed_page_label":null,"overprint_num":null,"image_rel_path":null,"block_id":"gone",)"
            R"("section_key":null,"item_category":"low_confidence","prompt_message":"请核对 v04","status":"pending",)"
            R"("lawyer_note":null,"verified_at":null,"block_excerpt":""})");
  // v02 is the counterpart with document, page and block all present. v11 sorts behind v01, so
  // index 4 is unchanged from kAll.
  EXPECT_EQ(util::dump_compact((*all)[4]),
            R"({"id":"v02","case_id":"c1","doc_id":"dA","doc_title":"Alpha","page_id":"pA2","seq_page_num":2,)"
            R"("printed_page_label":"2","overprint_num":"X","image_rel_path":"img/a2.png","block_id":"bk1",)"
            R"("section_key":"s1","item_category":"stamp_overlap","prompt_message":"请核对 v02","status":"pending",)"
            R"("lawyer_note":null,"verified_at":null,"block_excerpt":"hello"})");
}

TEST(ListPending, ABadRowFailsTheWholeListingWithTheDatabaseText) {
  ReviewVault v;
  fill_queue(v);
  Commands cmd(v.root(), v.db());
  // SQLite lets a column hold a value of another type, so the reader has to check. Just v01 uses
  // pB1, yet the listing of c1 fails as a whole instead of dropping or altering that item. The
  // index in the message counts columns from 0.
  v.exec("UPDATE pages SET seq_page_num = 'abc' WHERE id = 'pB1'");
  EXPECT_EQ(text_of(cmd.call("list_pending_verifications", {{"caseId", "c1"}})),
            "Invalid column type Text at index: 5, name: seq_page_num");
  v.exec("UPDATE pages SET seq_page_num = 1.5 WHERE id = 'pB1'");
  EXPECT_EQ(text_of(cmd.call("list_pending_verifications", {{"caseId", "c1"}})),
            "Invalid column type Real at index: 5, name: seq_page_num");
  // The other case does not reach the bad page.
  EXPECT_EQ(ids_of(cmd.call("list_pending_verifications", {{"caseId", "c2"}})), Ids{"w01"});
  // Comes last, since nothing can be listed afterwards. SQLite's own message has to reach the
  // caller unchanged.
  v.exec("DROP TABLE pending_verifications");
  EXPECT_EQ(text_of(cmd.call("list_pending_verifications", {{"caseId", "c1"}})),
            "no such table: pending_verifications");
}

TEST(UpdatePending, VerdictsSetTheNoteAsSentAndStampOrClearVerifiedAt) {
  ReviewVault v;
  fill_queue(v);
  Commands cmd(v.root(), v.db());
  // note is the value expected in the table, with an empty optional for NULL; stamped tells
  // whether verified_at must be set. Confirmed and ignored set it, going back to pending clears
  // it, and the note has no influence on that.
  struct Step { Json args; std::optional<std::string> note; bool stamped; };
  const Step steps[] = {
      {{{"status", "confirmed"}, {"lawyerNote", "看过原件"}}, "看过原件", true},
      {{{"status", "confirmed"}}, {}, true},  // again: refreshed, the note cleared
      {{{"status", "ignored"}, {"lawyerNote", ""}}, "", true},
      {{{"status", "pending"}, {"lawyerNote", nullptr}}, {}, false},
      {{{"status", "pending"}, {"lawyerNote", " 空白 "}}, " 空白 ", false},
      {{{"status", "ignored"}}, {}, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args.dump());
    // Every step starts from an old time and an old note, so a column that the update leaves alone
    // is noticed, and a repeated verdict must renew the time.
    v.exec("UPDATE pending_verifications SET verified_at = '2000-01-01 00:00:00', lawyer_note = 'old' WHERE id = 'v02'");
    Json args = s.args;
    args["id"] = "v02";
    auto answer = cmd.call("update_pending_verification", args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["status"], s.args["status"].get<std::string>());
    EXPECT_EQ((*answer)["lawyer_note"], s.note ? util::OrderedJson(*s.note) : util::OrderedJson(nullptr));
    EXPECT_EQ((*answer)["doc_title"], "Alpha") << "the refreshed item keeps its context";
    const std::string stored = v.text("SELECT COALESCE(verified_at, 'NULL') FROM pending_verifications WHERE id = 'v02'");
    if (s.stamped) {
      EXPECT_NE(stored, "2000-01-01 00:00:00");
      // The form YYYY-MM-DD HH:MM:SS has 19 characters.
      EXPECT_EQ(stored.size(), 19u) << stored;
      EXPECT_EQ((*answer)["verified_at"], stored);
    } else {
      EXPECT_EQ(stored, "NULL");
      EXPECT_TRUE((*answer)["verified_at"].is_null());
    }
    // Tells a cleared note from an empty one, which the step with "" depends on.
    EXPECT_EQ(v.text("SELECT COALESCE(lawyer_note, 'NULL') FROM pending_verifications WHERE id = 'v02'"),
              s.note.value_or("NULL"));
  }
}

TEST(UpdatePending, UnknownIdChangesNothing) {
  ReviewVault v;
  fill_queue(v);
  Commands cmd(v.root(), v.db());
  // COALESCE stands in for NULL, which would otherwise turn the row's whole text into NULL and
  // drop it from group_concat. The dump spans both cases, so a stray change in c2 would show as
  // well.
  const std::string dump = "SELECT group_concat(id || status || COALESCE(lawyer_note, '-') || COALESCE(verified_at, '-')) "
                           "FROM pending_verifications";
  const std::string before = v.text(dump);
  EXPECT_EQ(text_of(cmd.call("update_pending_verification", {{"id", "v99"}, {"status", "confirmed"}})),
            "待核对项不存在: v99");
  EXPECT_EQ(v.text(dump), before);
}

// The refreshed item used to be looked for among the first 500 items of its
// case, so a stored change answered "更新后未找到待核对项".
TEST(UpdatePending, ItemBeyondTheFirst500AnswersItsStoredChange) {
  ReviewVault v;
  v.add_case("big");
  // 501 items, one more than the listing returns. The zero-padded ids make text order equal
  // numeric order, so p501 is the one left out.
  v.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
      "INSERT INTO pending_verifications (id, case_id, item_category, prompt_message, status) "
      "SELECT printf('p%03d', i), 'big', 'low_confidence', 'q', 'pending' FROM n");
  Commands cmd(v.root(), v.db());
  auto listed = cmd.call("list_pending_verifications", {{"caseId", "big"}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 500u);
  // The last listed item is p500, which proves that p501 really lies beyond the cap before it is
  // updated.
  EXPECT_EQ((*listed)[499]["id"], "p500");

  // The answer has to come from the item itself: a search through the capped listing would not
  // find p501.
  auto answer = cmd.call("update_pending_verification", {{"id", "p501"}, {"status", "confirmed"}, {"lawyerNote", "ok"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["id"], "p501");
  EXPECT_EQ((*answer)["status"], "confirmed");
  EXPECT_EQ((*answer)["lawyer_note"], "ok");
  // It now ranks after all 500 pending items: still beyond the listing.
  EXPECT_EQ(ids_of(cmd.call("list_pending_verifications", {{"caseId", "big"}, {"status", "confirmed"}})), Ids{"p501"});
  // Confirmed items rank behind pending ones, so p501 is still number 501 and the listing ends
  // with p500 as before.
  EXPECT_EQ(cmd.call("list_pending_verifications", {{"caseId", "big"}})->back()["id"], "p500");
}

TEST(UpdatePending, ItemThatVanishesAfterItsUpdateAnswersNotFound) {
  ReviewVault v;
  fill_queue(v);
  // Stands in for the engine deleting the item between the update and the read.
  v.exec("CREATE TRIGGER vanish AFTER UPDATE ON pending_verifications WHEN NEW.id = 'v03' "
         "BEGIN DELETE FROM pending_verifications WHERE id = NEW.id; END");
  Commands cmd(v.root(), v.db());
  // The update did find its row, so the answer differs from the one for an unknown id: the change
  // was made, but there is nothing left to read back.
  EXPECT_EQ(text_of(cmd.call("update_pending_verification", {{"id", "v03"}, {"status", "ignored"}})),
            "更新后未找到待核对项");
  // The trigger is limited to v03; another item still updates normally, so the failure above comes
  // from the deletion.
  EXPECT_TRUE(cmd.call("update_pending_verification", {{"id", "v02"}, {"status", "ignored"}}));
}

}  // namespace
