// Repair passes: mend rows written by older versions of the application and
// the engine. They run at the end of every full schema assurance, select only
// rows that still need them, and never fail: every error is absorbed and the
// row is skipped (and found again at the next assurance).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace db {

// All five passes in their order; passes 1 and 2 only when `vault_root` can
// be canonicalised.
void run_repair_passes(Connection& conn, const std::filesystem::path& db_path, const std::filesystem::path& vault_root);

// Passes 1 and 2: raw files recorded with paths outside the vault are copied
// into the sources folder beside the database; image pages without an image
// inside the vault get one. No copy or folder is made outside the vault.
void heal_external_sources_and_page_images(Connection& conn, const std::filesystem::path& db_path,
                                           const std::filesystem::path& vault_root);
// Pass 3: three set-based updates of the party fields of `documents`.
void heal_document_party_fields(Connection& conn);
// Pass 4: pending items raised for perforation or edge stamps become "ignored".
void heal_perforation_stamp_false_positives(Connection& conn);
// Pass 5: cases bound to a project folder but to no filing folder.
void heal_legacy_filing_dir_bindings(Connection& conn);

// Binds the filing folder of one case from its project folder: the folder
// itself when it holds .legal-case.json, else its best marked subfolder.
void heal_case_filing_dir_row(Connection& conn, std::string_view case_id, std::string_view case_name,
                              std::string_view source_dir);
// The same for one case read by id, when it has a project folder and no
// filing folder; does nothing otherwise.
void heal_single_case_filing_dir_binding(Connection& conn, std::string_view case_id);

// True when the text affirms that a stamp lies over text ("压在", "叠压",
// "遮挡") once the negated phrases ("未压在", "无遮挡", ...) are removed.
bool has_affirmative_stamp_overlap(std::string_view text);

// The `run_config.input` path of the qa_report.json beside a transcription,
// or nothing. A transcription path that is empty, absolute or holds a ".."
// component, and an input path holding a ".." component, give nothing. A
// relative input is taken from the vault root (the engine's working folder).
std::optional<std::filesystem::path> read_qa_input_path(const std::filesystem::path& vault_root,
                                                        const std::optional<std::string>& markdown_rel_path);

// `path` relative to `root`, components joined with "/" (invalid UTF-8
// replaced); nothing when it lies outside the root or is the root. Purely
// lexical, as path_lies_within (db/case_folders.h) compares.
std::optional<std::string> relative_posix_within(const std::filesystem::path& path, const std::filesystem::path& root);

// `path` relative to `canonical_root`, components joined with "/"; nothing
// when the path cannot be canonicalised, lies outside the root or is the root.
std::optional<std::string> rel_posix_from_vault(const std::filesystem::path& path,
                                                const std::filesystem::path& canonical_root);

// `name` with the double quotation mark, * / : < > ? \ | and each control
// character (U+0000-U+001F, U+007F-U+009F) replaced by "_"; nothing else
// changes.
std::string replace_reserved_filename_chars(std::string_view name);

// A file name safe in every file system: reserved and control characters
// become "_", white space is trimmed; "source_file" when nothing usable is
// left (empty, "." or "..").
std::string sanitize_vault_filename(std::string_view name);

// One plain path component (a case id, a hash prefix): not empty, no
// separator, no NUL, not "." or "..".
bool is_plain_component(std::string_view s);

// True when a stored relative path holds a ".." component (either separator).
bool has_parent_component(std::string_view path);

}  // namespace db
