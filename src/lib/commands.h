// Each domain registers its commands from a file of its own,
// src/lib/commands_<domain>.cpp, through one function declared here and
// called by build_command_table().
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "lib/dispatcher.h"

namespace lib {

// The vault path with its schema assured once (db::ensure_schema_once); the
// assurance's message as it is.
std::expected<std::filesystem::path, std::string> assured_db(state::AppState& app);

void register_settings_commands(CommandTable& table);
// Cases, case groups and case folder bindings.
void register_cases_commands(CommandTable& table);
// Persons of a case, the case overview and the timeline.
void register_persons_commands(CommandTable& table);
// Case folders: the offline mirror, relocation, staging of dropped files.
void register_folder_commands(CommandTable& table);
void register_auth_commands(CommandTable& table);
void register_model_commands(CommandTable& table);
// Evidence import: the ignore list of a case.
void register_import_commands(CommandTable& table);
// The front end's failure reports (diagnostics).
void register_diagnostics_commands(CommandTable& table);
// Review queues: pending verifications and anomalies.
void register_review_commands(CommandTable& table);
// The redaction dictionary and the engine's redaction operations.
void register_redaction_commands(CommandTable& table);
// MCP: the client catalogue and the client configurations.
void register_mcp_commands(CommandTable& table);
// Documents and the page reader: list, edit, delete, page detail, verbatim
// edits, page images, region OCR, native originals.
void register_document_commands(CommandTable& table);
// Deliverables: records, drafting through the engine, DOCX export.
void register_deliverable_commands(CommandTable& table);
// Local court models: probe, status, download and removal.
void register_court_model_commands(CommandTable& table);
// Courtroom environment guard, archive targets and session records.
void register_court_env_commands(CommandTable& table);
// Live sessions: microphones, start and stop, pause, status, speakers.
void register_court_live_commands(CommandTable& table);
// Page translation and the page translation cache.
void register_translate_commands(CommandTable& table);
// Case analysis: profile, term correction, entity scope, report export.
void register_analysis_commands(CommandTable& table);
// Updates: the release check and the self-update.
void register_updater_commands(CommandTable& table);
// Evidence search and the semantic index.
void register_search_commands(CommandTable& table);
// Organization: filing proposal, folder exports and audit, the case graph.
void register_organization_commands(CommandTable& table);

}  // namespace lib
