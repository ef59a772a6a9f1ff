// The vision runner's local OCR through the real engine, the real OCR tool
// and a fake vision endpoint on loopback: the local reading goes into the
// prompt, a page refused by the endpoint's content check is read by the
// tool and queued for checking, and with the option off it fails the item.
#include <gtest/gtest.h>

#include <cstdlib>

#include "import/import_fixture.h"
#include "support/fake_http.h"
#include "support/ocr_pages.h"
#include "util/json.h"

namespace {

using namespace importtest;
using sidecar::ItemCompleted;
using sidecar::ItemFailure;
using util::Json;

const char* kTranscript = R"({"choices":[{"message":{"role":"assistant","content":"# 证据目录\n\nInvoice 2024-03-15"}}]})";
const char* kInspectionRefusal =
    R"({"error":{"code":"data_inspection_failed","message":"Input data may contain inappropriate content (image)."}})";

// The engine finds the tool the way the program names it; set before any
// thread starts.
[[maybe_unused]] const bool kToolNamed = [] {
  if (!std::getenv("TS_VISION_OCR")) setenv("TS_VISION_OCR", fs::absolute(testsupport::vision_ocr_tool()).c_str(), 1);
  return true;
}();

// A data root, a fake vision endpoint answering `status` and `body`, and
// one test page copied into the inbox.
struct Rig {
  EngineRoot e;
  testsupport::FakeHttpServer vision;
  fs::path src;

  Rig(const std::string& page, const std::string& name, int status, const std::string& body) {
    vision.reply("POST", "/v1/chat/completions", status, body);
    src = e.root() / "inbox" / name;
    fs::create_directories(src.parent_path());
    fs::copy_file(testsupport::ocr_pages() / page, src);
  }
  sidecar::ItemOutcome import(const char* local_ocr, Recorder& rec) {
    const std::string config = util::dump_compact(
        Json{{"vlm", {{"base_url", vision.url() + "/v1"}, {"model", "vision-1"}}}, {"options", {{"local_ocr", local_ocr}}}});
    return sidecar::run_single_item(e.request(src, e.vision_runner(), config), rec.fn());
  }
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& r : vision.requests())
      out.push_back(Json::parse(r.body)["messages"][0]["content"][0]["text"].get<std::string>());
    return out;
  }
};

TEST(VisionLocalOcr, LocalReadingGoesIntoThePrompt) {
  Rig rig("mixed.png", "invoice.png", 200, kTranscript);
  Recorder rec;
  auto outcome = rig.import("auto", rec);
  auto done = as<ItemCompleted>(outcome);
  ASSERT_NE(done, nullptr) << rec.dump();
  EXPECT_EQ(done->moderation_pages, 0u);
  ASSERT_NE(rec.find("local_ocr_done"), nullptr) << rec.dump();
  EXPECT_EQ(rec.find("local_ocr_done")->message, "本机离线高精度字形预识别完成（1 页）");
  const auto sent = rig.prompts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("Invoice 2024-03-15"), std::string::npos) << sent[0];
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM pending_verifications"), 0);
}

TEST(VisionLocalOcr, RefusedPageIsReadLocallyAndQueuedForChecking) {
  struct Case {
    std::string page, name;
    int status;
    std::string body;
  } cases[] = {
      // The refusal names the image too: it is still no model failure.
      {"mixed.png", "invoice.png", 400, kInspectionRefusal},
      // A scanned PDF page is rendered again at 300 dpi for the tool.
      {"mixed_scan.pdf", "invoice.pdf", 200,
       R"({"choices":[{"finish_reason":"content_filter","message":{"role":"assistant","content":""}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.page, c.name, c.status, c.body);
    const EngineRoot& e = rig.e;
    Recorder rec;
    auto outcome = rig.import("apple_vision", rec);
    auto done = as<ItemCompleted>(outcome);
    ASSERT_NE(done, nullptr) << rec.dump();
    EXPECT_EQ(done->moderation_pages, 1u);
    const Said* fallback = rec.find("page_moderation_ocr_fallback");
    ASSERT_NE(fallback, nullptr) << rec.dump();
    EXPECT_EQ(fallback->message, "🛡️ 第 1 页触发云端内容风控，已自动切换 300 DPI 页面截图本机离线 OCR（识别 21 字）");
    EXPECT_TRUE(rec.find("page_done")->message.ends_with(" · 本机截图OCR保底")) << rec.find("page_done")->message;
    EXPECT_EQ(rec.said.back().message, "《" + c.name + "》已完成入库（其中 1 页因触发云端内容风控，已自动使用 300 DPI "
                                       "页面截图本机离线 OCR 识别并加入待核清单）");

    // The heading's four ideographs may come out in either script.
    EXPECT_EQ(e.count("SELECT COUNT(*) FROM blocks"), 2);
    EXPECT_EQ(e.text("SELECT content_text FROM blocks WHERE block_index = 1"), "Invoice 2024-03-15");
    // Boxes are in pixels of the stored page image, inside it.
    EXPECT_EQ(e.count("SELECT COUNT(*) FROM blocks b JOIN pages p ON p.id = b.page_id WHERE b.bbox_x1 >= 0 AND "
                      "b.bbox_x2 <= p.width AND b.bbox_y2 <= p.height AND b.bbox_x2 > b.bbox_x1 AND p.width > 0"),
              2);
    EXPECT_EQ(e.count("SELECT COUNT(*) FROM pending_verifications pv JOIN pages p ON p.id = pv.page_id "
                      "AND p.doc_id = pv.doc_id WHERE pv.item_category = 'moderation_ocr' AND pv.status = 'pending' "
                      "AND pv.case_id = 'c1'"),
              1);
    EXPECT_EQ(e.count("SELECT COUNT(*) FROM pending_verifications"), 1);
  }
}

TEST(VisionLocalOcr, WithLocalOcrOffARefusedPageFailsTheItem) {
  Rig rig("mixed.png", "invoice.png", 400, kInspectionRefusal);
  const EngineRoot& e = rig.e;
  Recorder rec;
  auto outcome = rig.import("off", rec);
  auto failed = as<ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr) << rec.dump();
  EXPECT_EQ(failed->code, "CONTENT_MODERATION");
  EXPECT_EQ(rec.said.back().event, "CONTENT_MODERATION");
  EXPECT_EQ(rec.find("local_ocr_done"), nullptr);
  EXPECT_EQ(rec.find("page_moderation_ocr_fallback"), nullptr);
  const auto sent = rig.prompts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("local OCR"), std::string::npos) << "no reading is offered with the option off";
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM raw_files"), 0);
  EXPECT_FALSE(fs::exists(e.runs() / "invoice" / "blocks.jsonl"));
}

}  // namespace
