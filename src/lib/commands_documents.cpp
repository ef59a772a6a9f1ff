// Document commands: the document list with edit and delete, the page
// reader's page detail, verbatim edits, page images, region OCR and native
// originals.
#include "db/documents.h"
#include "db/page_detail.h"
#include "db/page_verbatim.h"
#include "lib/commands.h"
#include "media/page_image.h"
#include "native_doc/native_original.h"
#include "sidecar/region_ocr.h"

namespace lib {

namespace {

// Serves the document list and the page reader. The commands share one path: read the arguments,
// refuse the call if any is missing or malformed, make one call into the database, media, native
// document or OCR code, then return its error text or its value as JSON. No state is kept between
// calls; the database path and the vault root are taken from the app each time. Records go through
// a to_json function, plain values are wrapped directly.
Answer list_documents(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = db::list_documents(c.app.get_db_path(), case_id);
  if (!r) return std::unexpected(r.error());
  return db::to_json(*r);
}

Answer update_document(Call& c) {
  auto doc_id = c.args.req<std::string>("docId");
  auto title = c.args.req<std::string>("docTitle");
  // An absent type is passed on as an empty optional, which keeps it distinct from an empty
  // string; the title has to be given.
  auto type = c.args.opt<std::string>("docType");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = db::update_document(c.app.get_db_path(), doc_id, title, type);
  if (!r) return std::unexpected(r.error());
  return db::to_json(*r);
}

// Needs only the document id, not the case, so the id alone must identify the document.
Answer delete_document(Call& c) {
  auto doc_id = c.args.req<std::string>("docId");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = db::delete_document(c.app.get_db_path(), doc_id);
  if (!r) return std::unexpected(r.error());
  // The delete returns a plain value, not a record, so it is wrapped without a to_json call.
  return util::OrderedJson(*r);
}

Answer get_document_page(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto doc_id = c.args.req<std::string>("docId");
  // Read as a signed 64-bit number with no range check here; zero, negative or too large page
  // numbers reach the database call, whose error would be returned below.
  auto seq = c.args.req<std::int64_t>("seqPageNum");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = db::get_document_page(c.app.get_db_path(), case_id, doc_id, seq);
  if (!r) return std::unexpected(r.error());
  return db::to_json(*r);
}

// The page is named by its pageId here, while get_document_page finds it by document and sequence
// number; the two must not be mixed up.
Answer update_page_verbatim_block(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto page_id = c.args.req<std::string>("pageId");
  // Passed as free text: this command does not test it against a list of modes.
  auto mode = c.args.req<std::string>("mode");
  auto text = c.args.req<std::string>("text");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = db::update_page_verbatim_block(c.app.get_db_path(), case_id, page_id, mode, text);
  if (!r) return std::unexpected(r.error());
  return db::to_json(*r);
}

Answer read_page_image_data_url(Call& c) {
  auto rel = c.args.req<std::string>("imageRelPath");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // The path is relative to the vault root, and the database is not consulted, so no case id is
  // involved.
  auto r = media::read_image_as_data_url(c.app.vault_root, rel);
  if (!r) return std::unexpected(r.error());
  // A data URL holds the whole image, so the string is moved into the answer, not copied; r must
  // not be read after this.
  return util::OrderedJson(std::move(*r));
}

Answer read_doc_native_original(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto doc_id = c.args.req<std::string>("docId");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = native_doc::read_doc_native_original(c.app.get_db_path(), c.app.vault_root, case_id, doc_id);
  if (!r) return std::unexpected(r.error());
  return native_doc::to_json(*r);
}

Answer ocr_cropped_page_region(Call& c) {
  auto req = c.args.req<sidecar::RegionOcrRequest>("req");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // The fields are filled by position, so this order has to follow the struct's declaration. Of
  // the settings only local_ocr is handed over.
  const sidecar::RegionOcrContext context{c.app.vault_root, c.app.get_db_path(), c.app.python_path,
                                          c.app.get_settings().local_ocr};
  auto r = sidecar::ocr_cropped_page_region(context, req);
  if (!r) return std::unexpected(r.error());
  return sidecar::to_json(*r);
}

// Takes the same arguments as read_doc_native_original, but hands the document to the system and
// returns only the call's plain value.
Answer open_doc_in_system_app(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto doc_id = c.args.req<std::string>("docId");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = native_doc::open_doc_in_system_app(c.app.get_db_path(), c.app.vault_root, case_id, doc_id);
  if (!r) return std::unexpected(r.error());
  return util::OrderedJson(std::move(*r));
}

}  // namespace

void register_document_commands(CommandTable& t) {
  t["list_documents"] = {Shape::Quick, list_documents};
  t["update_document"] = {Shape::Quick, update_document};
  t["delete_document"] = {Shape::Quick, delete_document};
  // Reading a page, its image or its original and the region OCR are Async; the list, the edits
  // and the opening in another application are Quick.
  t["get_document_page"] = {Shape::Async, get_document_page};
  t["update_page_verbatim_block"] = {Shape::Quick, update_page_verbatim_block};
  t["read_page_image_data_url"] = {Shape::Async, read_page_image_data_url};
  // This entry and the next one bring a message of their own as a third value; the other entries
  // leave that field at its default.
  t["read_doc_native_original"] = {Shape::Async, read_doc_native_original, "读取原生电子原件异常"};
  t["ocr_cropped_page_region"] = {Shape::Async, ocr_cropped_page_region, "本机框选 OCR 执行异常"};
  t["open_doc_in_system_app"] = {Shape::Quick, open_doc_in_system_app};
}

}  // namespace lib
