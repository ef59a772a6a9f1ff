// Every kind the engine imports opens in the page reader: a text-layer PDF,
// a Word file, a text file and a TIFF scan imported by the real engine
// through the real program, then read through the reader's commands; an
// imported page translated against a fake chat-completions endpoint.
#include "import/import_fixture.h"
#include "support/fake_http.h"
#include "support/headless_driver.h"
#include "util/crypto.h"

namespace {

using importtest::fixture;
using util::Json;

// Builds one entry of the command list that run_headless takes.
Json call(const std::string& cmd, Json args) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

// The answer of the n-th call of `cmd`; fails the test when it is an error.
Json answer(const testsupport::DriverRun& run, const std::string& cmd, std::size_t n = 0) {
  // The index n counts from zero among the answers of this one command, so the second
  // list_documents is n = 1 however many other commands ran between.
  auto all = run.answers(cmd);
  if (all.size() <= n) {
    // ASSERT macros work only in functions returning void, so the failure is recorded here and a
    // null value returned; the caller goes on with that null.
    ADD_FAILURE() << "no answer " << n << " of " << cmd << "\n" << run.stdout_text;
    return Json();
  }
  EXPECT_TRUE(all[n]["ok"].get<bool>()) << cmd << ": " << all[n]["answer"];
  return all[n]["answer"];
}

// Anything that is not a PNG data URL comes back as a marker in angle brackets with at most 40
// characters of the input. The caller's signature check then fails without a crash.
std::string png_bytes_of(const Json& data_url) {
  const std::string url = data_url.is_string() ? data_url.get<std::string>() : "";
  const std::string prefix = "data:image/png;base64,";
  if (!url.starts_with(prefix)) return "<" + url.substr(0, 40) + ">";
  return util::base64_decode(url.substr(prefix.size())).value_or("<bad base64>");
}

TEST(ReaderOnRealEngine, EveryImportedKindOpensInThePageReader) {
  importtest::EngineRoot e;
  testsupport::FakeHttpServer vision;
  // This fixed answer is what the scan's text has to come from: the same sentence is looked for in
  // the TIFF page further down.
  vision.reply("POST", "/v1/chat/completions", 200,
               R"({"choices":[{"message":{"role":"assistant","content":"# 借据\n\n今借到人民币五万元整。"}}]})");
  // The case is local_only and the profile below has mode local, so the import may use the fake
  // server as its model.
  e.exec("UPDATE cases SET security_level = 'local_only' WHERE id = 'c1'");
  const auto pdf = e.write("合同.pdf", testsupport::read_file(fixture("import/text_layer.pdf")));
  const std::string docx_bytes = testsupport::read_file(fixture("import/loan.docx"));
  const auto docx = e.write("借款.docx", docx_bytes);
  const std::string text = "第一段说明文字内容。\n\n第二段补充说明。\n";
  const auto txt = e.write("说明.txt", text);
  const auto tif = e.write("扫描件.tif", testsupport::read_file(fixture("import/scan.tif")));

  const Json profile = {{"name", "本机"},        {"mode", "local"},     {"provider", "ollama"},
                        {"base_url", vision.url() + "/v1"}, {"vlm_model", "vision-local"},
                        {"requires_api_key", false}, {"activate", true}};
  Json items = Json::array();
  for (const auto& p : {pdf, docx, txt, tif}) items.push_back({{"pdf_path", p.string()}});
  // The profile is saved and activated ahead of the import in the same run, because the scan needs
  // a vision model when it is imported. Reading happens in a second run, whose arguments need the
  // ids that this one creates.
  auto imported = testsupport::run_headless(e.root(), {
      call("upsert_model_profile", {{"payload", profile}}),
      call("start_batch_import", {{"req", {{"case_id", "c1"}, {"items", items}}}}),
  });
  ASSERT_EQ(imported.exit_code, 0) << imported.stderr_text;
  // Stops here unless all four files arrived, since the lookups below take their ids from these
  // rows.
  ASSERT_EQ(e.count("SELECT COUNT(*) FROM documents"), 4) << imported.stdout_text;
  // Pages without an image hold an empty string instead of NULL; the check of image_rel_path below
  // relies on that.
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM pages WHERE image_rel_path IS NULL"), 0);

  // Finds a document by its title, which is the file name without its extension. The title goes
  // straight into the SQL text, so it must not contain a quote.
  auto doc = [&](const std::string& title) { return e.text("SELECT id FROM documents WHERE doc_title = '" + title + "'"); };
  const std::string d_pdf = doc("合同"), d_docx = doc("借款"), d_txt = doc("说明"), d_tif = doc("扫描件");
  auto page_of = [](const std::string& d) { return call("get_document_page", {{"caseId", "c1"}, {"docId", d}, {"seqPageNum", 1}}); };
  auto original = [](const std::string& d) { return call("read_doc_native_original", {{"caseId", "c1"}, {"docId", d}}); };
  const std::string txt_page = e.text("SELECT id FROM pages WHERE doc_id = '" + d_txt + "'");
  // The order of the list matters. The four page reads follow the order of exts below, the edit
  // needs the text document still present, and the deletion sits between the two list_documents
  // calls so that the second one shows its effect.
  auto run = testsupport::run_headless(e.root(), {
      call("list_documents", {{"caseId", "c1"}}),
      page_of(d_pdf), page_of(d_docx), page_of(d_txt), page_of(d_tif),
      call("read_page_image_data_url", {{"imageRelPath", e.text("SELECT image_rel_path FROM pages WHERE doc_id = '" + d_pdf + "'")}}),
      call("read_page_image_data_url", {{"imageRelPath", e.text("SELECT image_rel_path FROM pages WHERE doc_id = '" + d_tif + "'")}}),
      original(d_docx), original(d_txt),
      call("update_page_verbatim_block", {{"caseId", "c1"}, {"pageId", txt_page}, {"mode", "append"}, {"text", "律师核对补记的文字"}}),
      call("delete_document", {{"docId", d_pdf}}),
      call("list_documents", {{"caseId", "c1"}}),
  });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

  EXPECT_EQ(answer(run, "list_documents").size(), 4u);
  const std::string exts[] = {"pdf", "docx", "txt", "tif"};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json page = answer(run, "get_document_page", i);
    EXPECT_EQ(page["source_ext"], exts[i]) << page.dump();
    EXPECT_FALSE(page["blocks"].empty()) << exts[i];
    // The image path must be empty exactly for the Word and text files and filled for the PDF and
    // the scan, so both directions are checked at once.
    EXPECT_EQ(page["image_rel_path"].get<std::string>().empty(), exts[i] == "docx" || exts[i] == "txt") << exts[i];
  }
  EXPECT_NE(answer(run, "get_document_page", 3)["blocks"].dump().find("今借到人民币五万元整"), std::string::npos);
  // The scan is a TIFF but its page image is a PNG; the image command refuses the .tif extension,
  // so the page could not be shown from the source file.
  EXPECT_TRUE(answer(run, "get_document_page", 3)["image_rel_path"].get<std::string>().ends_with(".png"));

  // Index 0 is the PDF's page image and index 1 the scan's. Comparing the PNG signature after
  // decoding shows that real image bytes came back, not just a correct prefix.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(png_bytes_of(answer(run, "read_page_image_data_url", i)).starts_with("\x89PNG\r\n\x1a\n")) << i;

  const Json word = answer(run, "read_doc_native_original", 0);
  EXPECT_EQ(word["kind"], "docx");
  // The Word file must come back byte for byte as it was written before the import.
  EXPECT_EQ(word["docx_base64"], util::base64_encode(docx_bytes));
  const Json plain = answer(run, "read_doc_native_original", 1);
  EXPECT_EQ(plain["kind"], "text");
  EXPECT_EQ(plain["text_content"], text);
  // The text has a paragraph, an empty line and a second paragraph, which makes 3; the newline at
  // the end does not start a fourth line.
  EXPECT_EQ(plain["line_count"], 3);

  const Json edited = answer(run, "update_page_verbatim_block");
  EXPECT_NE(edited["blocks"].dump().find("律师核对补记的文字"), std::string::npos);
  // The inner double quotes make this a phrase query. One hit shows that the edit reached the
  // full-text index as well as the page's blocks.
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH '\"律师核对补记\"'"), 1);

  // Deleting answers with the id of the case the document belonged to, not with the document's own
  // id.
  EXPECT_EQ(answer(run, "delete_document"), "c1");
  EXPECT_EQ(answer(run, "list_documents", 1).size(), 3u);
  // The pages must go with their document; rows left behind would still carry its id.
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM pages WHERE doc_id = '" + d_pdf + "'"), 0);
}

// Answers every block of the user message with "EN: " and its text.
testsupport::FakeResponse echo_translation(const testsupport::FakeRequest& r) {
  const Json body = Json::parse(r.body);
  // The message content is itself JSON held in a string, so it takes a second parse. Index 1 is
  // the user message that carries the blocks.
  const Json user = Json::parse(body["messages"][1]["content"].get<std::string>());
  Json list = Json::array();
  for (const auto& b : user["blocks"])
    list.push_back({{"id", b["id"]}, {"markdown", "EN: " + b["markdown"].get<std::string>()}});
  // The answer is wrapped in a Markdown code fence, so the test also covers taking the JSON out of
  // one.
  const Json content = "```json\n" + Json{{"translations", list}}.dump() + "\n```";
  return {200, Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}}.dump()};
}

TEST(TranslateOnRealEngine, ImportedTextPageTranslatedCachedAndInvalidatedByAnEdit) {
  importtest::EngineRoot e;
  testsupport::FakeHttpServer model;
  // A route computes each answer from its request, which is needed here because the block ids are
  // not known until the import has run.
  model.route("POST", "/v1/chat/completions", echo_translation);
  e.exec("UPDATE cases SET security_level = 'local_only' WHERE id = 'c1'");
  const auto txt = e.write("说明.txt", "第一段说明文字内容。\n\n第二段补充说明。\n");
  // The base URL ends in a slash, yet requests must arrive at /v1/chat/completions without a
  // doubled one. The two model names differ so that the answer can show which one translated.
  const Json profile = {{"name", "本机"},         {"mode", "local"},          {"provider", "ollama"},
                        {"base_url", model.url() + "/v1/"}, {"vlm_model", "vision-local"}, {"llm_model", "text-local"},
                        {"requires_api_key", false}, {"activate", true}};
  auto imported = testsupport::run_headless(e.root(), {
      call("upsert_model_profile", {{"payload", profile}}),
      call("start_batch_import", {{"req", {{"case_id", "c1"}, {"items", Json::array({{{"pdf_path", txt.string()}}})}}}}),
  });
  ASSERT_EQ(imported.exit_code, 0) << imported.stderr_text;
  // The vault holds a single document, so no filter is needed.
  const std::string doc = e.text("SELECT id FROM documents");
  const std::string page = e.text("SELECT id FROM pages WHERE doc_id = '" + doc + "'");
  ASSERT_GT(e.count("SELECT COUNT(*) FROM blocks WHERE page_id = '" + page + "'"), 0) << imported.stdout_text;

  const Json translate = {{"case_id", "c1"}, {"doc_id", doc}, {"page_no", 1}, {"target_lang", "en"}};
  const Json read = {{"caseId", "c1"}, {"pageId", page}, {"targetLang", "en"}};
  // The calls form one story: translate, read the cache, translate again, edit the page, read
  // again. Moving the edit forward would make the second translation incomplete in the cache and
  // send another request.
  auto run = testsupport::run_headless(e.root(), {
      call("translate_document_page", {{"req", translate}}),
      call("get_page_translations", read),
      call("translate_document_page", {{"req", translate}}),
      call("update_page_verbatim_block", {{"caseId", "c1"}, {"pageId", page}, {"mode", "append"}, {"text", "律师补记"}}),
      call("get_page_translations", read),
  });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

  const Json fresh = answer(run, "translate_document_page");
  EXPECT_EQ(fresh["cached"], false);
  EXPECT_EQ(fresh["complete"], true);
  EXPECT_EQ(fresh["model_used"], "text-local");
  EXPECT_NE(fresh["items"].dump().find("EN: 第一段说明文字内容。"), std::string::npos) << fresh.dump();
  // This paragraph is looked for without the "EN: " prefix, so the check holds whether the import
  // made one block of the text or two.
  EXPECT_NE(fresh["items"].dump().find("第二段补充说明"), std::string::npos) << fresh.dump();

  const Json cached = answer(run, "get_page_translations");
  EXPECT_EQ(cached["cached"], true);
  EXPECT_EQ(cached["complete"], true);
  // Equal items show that storing and reading back loses nothing, neither order nor fields.
  EXPECT_EQ(cached["items"], fresh["items"]);
  // The second translation came from the cache: one request in all.
  EXPECT_EQ(answer(run, "translate_document_page", 1)["cached"], true);
  EXPECT_EQ(model.requests().size(), 1u);

  const Json after_edit = answer(run, "get_page_translations", 1);
  EXPECT_EQ(after_edit["complete"], false) << after_edit.dump();
  // Fewer items than before means that the edit made a stored translation drop out, rather than
  // being served for text it no longer matches.
  EXPECT_LT(after_edit["items"].size(), fresh["items"].size());
}

}  // namespace
