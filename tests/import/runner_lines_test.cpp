// Reading runner progress lines and judging a runner's end.
#include <gtest/gtest.h>

#include "sidecar/runner_lines.h"

namespace {

using sidecar::apply_runner_line;
using sidecar::RunnerLineState;
using util::Json;
using Count = std::optional<std::uint64_t>;

// An empty Count means the event must carry no value for that field, which is different from
// carrying 0.
struct LineCase {
  const char* line;
  const char* event;
  Count page, total, elapsed;
  const char* message;
};

TEST(RunnerLines, EventsAndTheirMessages) {
  // Times are shown in seconds with one decimal, so 12345 ms reads 12.3s, and are left out when
  // the line has none. The fallback note needs a JSON true; the string "yes" does not count.
  // Missing fields get defaults in the message: 0 pages, code ERR, status done. A value of the
  // wrong type, such as event 7, page -1 or 2.5 ms, is treated as absent, and a line that is not
  // an object becomes a plain info event.
  const LineCase cases[] = {
      {R"({"event":"page_done","page":3,"total":10,"elapsed_ms":12345,"moderation_fallback":true})", "page_done", 3, 10,
       12345, "第 3 / 10 页完成 (12.3s) · 本机截图OCR保底"},
      {R"({"event":"page_done","page":3,"total":10,"moderation_fallback":false})", "page_done", 3, 10, {},
       "第 3 / 10 页完成"},
      {R"({"event":"page_done","page":3,"total":10,"moderation_fallback":"yes"})", "page_done", 3, 10, {},
       "第 3 / 10 页完成"},
      {R"({"event":"render_done","total_pages":12})", "render_done", {}, 12, {}, "PDF 渲染完成，共 12 页"},
      {R"({"event":"render_done"})", "render_done", {}, {}, {}, "PDF 渲染完成，共 0 页"},
      {R"({"event":"page_started","page":2,"total":5})", "page_started", 2, 5, {}, "正在解析第 2 / 5 页…"},
      {R"({"event":"page_retry","page":4,"reason":"timeout"})", "page_retry", 4, {}, {}, "第 4 页触发重试：timeout"},
      {R"({"event":"page_retry","page":4})", "page_retry", 4, {}, {}, "第 4 页触发重试："},
      {R"({"event":"local_ocr_done","pages_processed":6})", "local_ocr_done", {}, {}, {}, "本机离线高精度字形预识别完成（6 页）"},
      {R"({"event":"page_moderation_ocr_fallback","page":7,"chars":321})", "page_moderation_ocr_fallback", 7, {}, {},
       "🛡️ 第 7 页触发云端内容风控，已自动切换 300 DPI 页面截图本机离线 OCR（识别 321 字）"},
      {R"({"event":"job_aborted_recoverable","message":"暂停了"})", "job_aborted_recoverable", {}, {}, {}, "暂停了"},
      {R"({"event":"job_aborted_recoverable"})", "job_aborted_recoverable", {}, {}, {}, "已保护断点缓存并暂停"},
      {R"({"event":"error","message":"bad"})", "error", {}, {}, {}, "错误 [ERR]：bad"},
      {R"({"event":"error","code":"E1"})", "error", {}, {}, {}, "错误 [E1]："},
      {R"({"event":"qa_completed"})", "qa_completed", {}, {}, {}, "质检完成：done"},
      {R"({"event":"qa_completed","status":"warn"})", "qa_completed", {}, {}, {}, "质检完成：warn"},
      {R"({"page":1})", "info", 1, {}, {}, "事件: info"},
      {R"({"event":7,"page":-1,"elapsed_ms":2.5})", "info", {}, {}, {}, "事件: info"},
      {R"({"event":"custom"})", "custom", {}, {}, {}, "事件: custom"},
      {R"([1,2])", "info", {}, {}, {}, "事件: info"},
  };
  for (const auto& c : cases) {
    // A fresh state for each line, because a total remembered from an earlier case would show up
    // in the lines that expect none.
    RunnerLineState state;
    auto e = apply_runner_line(state, Json::parse(c.line));
    EXPECT_EQ(e.event, c.event) << c.line;
    EXPECT_EQ(e.page, c.page) << c.line;
    EXPECT_EQ(e.total, c.total) << c.line;
    EXPECT_EQ(e.elapsed_ms, c.elapsed) << c.line;
    EXPECT_EQ(e.message, c.message) << c.line;
  }
}

TEST(RunnerLines, RunningStateAcrossLines) {
  // One state for the whole test: the total, the token sum and the count of moderation pages build
  // up from line to line.
  RunnerLineState s;
  // Without a "total" field, total_pages supplies the total, here 12.
  auto e = apply_runner_line(s, Json::parse(R"({"total_pages":12,"total_tokens":100})"));
  EXPECT_EQ(e.total, 12u);
  e = apply_runner_line(s, Json::parse(R"({"event":"page_done","page":1})"));
  EXPECT_EQ(e.total, 12u) << "a line without a total keeps the last one";
  // The "total" field is present, so total_pages is not consulted, and "x" is no number, so the 12
  // from the first line stays. The tokens still add up: 100 + 150 = 250.
  e = apply_runner_line(s, Json::parse(R"({"total":"x","total_pages":3,"total_tokens":150})"));
  EXPECT_EQ(e.total, 12u) << "an unusable total blocks total_pages";
  EXPECT_EQ(e.total_tokens, 250u);
  // A usable total replaces the remembered one, 12 becoming 4, while a negative token count is
  // ignored and leaves the sum at 250.
  e = apply_runner_line(s, Json::parse(R"({"total":4,"total_tokens":-5})"));
  EXPECT_EQ(e.total, 4u);
  EXPECT_EQ(e.total_tokens, 250u);

  apply_runner_line(s, Json::parse(R"({"event":"page_moderation_ocr_fallback"})"));
  apply_runner_line(s, Json::parse(R"({"event":"page_moderation_ocr_fallback"})"));
  // The event name must match exactly, so this longer name is not counted. The two lines before it
  // carry no page number and still count one each.
  apply_runner_line(s, Json::parse(R"({"event":"page_moderation_ocr_fallbackx"})"));
  EXPECT_EQ(s.moderation_pages, 2u);
}

TEST(RunnerLines, FailureCategoryFromErrorLines) {
  struct Case {
    std::vector<const char*> lines;
    std::optional<std::string> category;
  };
  // An error_category takes precedence over the code, and the code is used only when the category
  // is missing altogether. Only error and abort lines set the category, so the one on a page_done
  // line is ignored. A later failure replaces an earlier one, but an error line that names neither
  // field leaves the last category in place: A, then a bare error, stays A.
  const Case cases[] = {
      {{R"({"event":"error","error_category":"AUTH_OR_MODEL_ERROR","code":"X"})"}, "AUTH_OR_MODEL_ERROR"},
      {{R"({"event":"error","code":"X"})"}, "X"},
      {{R"({"event":"job_aborted_recoverable","error_category":"NETWORK_ERROR"})"}, "NETWORK_ERROR"},
      {{R"({"event":"error","error_category":5,"code":"X"})"}, std::nullopt},  // present but unusable: no fallback
      {{R"({"event":"page_done","error_category":"X"})"}, std::nullopt},
      {{R"({"event":"error","code":"A"})", R"({"event":"error","code":"B"})"}, "B"},
      {{R"({"event":"error","code":"A"})", R"({"event":"error"})"}, "A"},
  };
  for (const auto& c : cases) {
    RunnerLineState s;
    // The lines share one state, as those of a single runner would, so the last two cases can show
    // what a second error does to the first.
    for (auto l : c.lines) apply_runner_line(s, Json::parse(l));
    EXPECT_EQ(s.last_failure_category, c.category) << c.lines.front();
  }
}

TEST(RunnerLines, ExitCodesToCategories) {
  struct Case {
    int code;
    std::optional<std::string> last;
    const char* category;
  };
  // Exit codes 5 and 6 decide the category themselves, even against what the last error line said:
  // 5 after AUTH_OR_MODEL_ERROR is still NETWORK_ERROR. For other codes the category from the
  // lines counts, and without one the code is put into the name, as in RUNNER_EXIT_3; 0 and -1 are
  // treated the same way.
  const Case cases[] = {{5, std::nullopt, "NETWORK_ERROR"},        {6, std::nullopt, "AUTH_OR_MODEL_ERROR"},
                        {5, "AUTH_OR_MODEL_ERROR", "NETWORK_ERROR"}, {6, "NETWORK_ERROR", "AUTH_OR_MODEL_ERROR"},
                        {2, "AUTH_OR_MODEL_ERROR", "AUTH_OR_MODEL_ERROR"}, {3, std::nullopt, "RUNNER_EXIT_3"},
                        {0, std::nullopt, "RUNNER_EXIT_0"},          {-1, std::nullopt, "RUNNER_EXIT_-1"}};
  for (const auto& c : cases) EXPECT_EQ(sidecar::runner_failure_category(c.code, c.last), c.category) << c.code;

  // For a category without a text of its own, the given text is trimmed at both ends and put into
  // the message, its inner line break kept, and there is no detail.
  auto generic = sidecar::failure_category_texts("RUNNER_EXIT_3", "\n  Traceback\nValueError: x \n");
  EXPECT_EQ(generic.message, "解析失败 (RUNNER_EXIT_3): Traceback\nValueError: x");
  EXPECT_FALSE(generic.detail);
  // A network failure has a fixed detail telling the user how to go on, and the text passed in
  // does not appear in it.
  auto network = sidecar::failure_category_texts("NETWORK_ERROR", "ignored");
  EXPECT_EQ(network.detail, "网络连接中断或云端服务响应超时，已暂停并保留已完成页断点缓存，未降级使用本地 OCR。"
                            "请恢复网络后点击「仅重试失败项」继续转录。");
}

}  // namespace
