// The pending-verification queue: the places the engine asks a lawyer to
// check by eye, listed with their document, page and block, and the
// lawyer's verdict on one of them. The engine writes the items; the
// application only lists them and records verdicts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/json.h"

namespace db {

struct PendingItem {
  std::string id;
  std::string case_id;
  std::optional<std::string> doc_id;
  std::optional<std::string> doc_title;
  std::optional<std::string> page_id;
  std::optional<std::int64_t> seq_page_num;
  std::optional<std::string> printed_page_label;
  std::optional<std::string> overprint_num;
  std::optional<std::string> image_rel_path;
  std::optional<std::string> block_id;
  std::optional<std::string> section_key;
  std::string item_category;
  std::string prompt_message;
  std::string status;
  std::optional<std::string> lawyer_note;
  std::optional<std::string> verified_at;
  // The block's first 240 characters; "" without a block.
  std::optional<std::string> block_excerpt;
};

// The 17 keys in field order, absent values as null.
util::OrderedJson to_json(const PendingItem& p);
util::OrderedJson to_json(const std::vector<PendingItem>& list);

// The items of one case on the caller's connection, in the listing order:
// status rank (pending, confirmed, other), document title, page number, id,
// with NULLs first. A status or category filter that is absent, "" or "all"
// does not filter; a document or page filter filters unless absent or "".
// Every filter value and the limit are bound parameters. Failure: the
// database's own error text; one unreadable row fails the whole listing.
Result<std::vector<PendingItem>> query_pending_internal(Connection& conn, std::string_view case_id,
                                                        const std::optional<std::string>& status,
                                                        const std::optional<std::string>& category,
                                                        const std::optional<std::string>& doc_id,
                                                        const std::optional<std::string>& page_id,
                                                        std::int64_t limit);

// Sets the status ("confirmed", "pending" or "ignored") and the note (absent
// stores NULL) of one item, stamps verified_at (cleared for "pending") and
// answers the item re-read by its identifier. Failure: "非法复核状态: {status}"
// before anything is opened, "待核对项不存在: {id}", "更新后未找到待核对项" when
// the item vanished after its update, the open message or the database text.
Result<PendingItem> update_pending_verification(const std::filesystem::path& db_path, std::string_view id,
                                                std::string_view status, const std::optional<std::string>& note);

}  // namespace db
