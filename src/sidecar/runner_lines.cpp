/*
 * Folds the parsed lines of a runner into a running state and builds the announcement for each
 * line. The state is updated before the message is formatted, because the texts print a total that
 * may come from an earlier line. Once the runner has ended, its exit code and the last category
 * kept in the state give one failure category, which in turn selects the user-facing texts. One
 * state belongs to one run, so its sums and counts must not be shared between items.
 */
#include "sidecar/runner_lines.h"

#include <limits>

#include "util/numbers.h"
#include "util/text.h"

namespace sidecar {

namespace {

// A JSON number holding an integer from 0 up; anything else is absent.
std::optional<std::uint64_t> count_of(const util::Json& line, const char* key) {
  if (!line.is_object()) return std::nullopt;
  auto it = line.find(key);
  if (it == line.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Signed storage needs its own test: 7 held as a signed number passes, while -1 and 2.0 read as
  // absent.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_of(const util::Json& line, const char* key) {
  if (!line.is_object()) return std::nullopt;
  auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_key(const util::Json& line, const char* key) { return line.is_object() && line.contains(key); }

// An absent count prints as 0, so page 3 started before a total is known reads "第 3 / 0 页".
std::string num(std::optional<std::uint64_t> v) { return std::to_string(v.value_or(0)); }

// 1530 ms gives " (1.5s)"; without a time nothing is appended.
std::string time_suffix(std::optional<std::uint64_t> elapsed_ms) {
  if (!elapsed_ms) return {};
  return " (" + util::fixed_decimal(static_cast<double>(*elapsed_ms) / 1000.0, 1) + "s)";
}

// Expects page, total and elapsed_ms to be filled in already; values that belong to a single kind
// of event are read from the line itself. An unknown name, "info" included, falls through to the
// generic text at the end.
std::string event_message(const std::string& event, const util::Json& line, const RunnerLineEvent& e) {
  if (event == "render_done") return "PDF 渲染完成，共 " + num(e.total) + " 页";
  if (event == "page_started") return "正在解析第 " + num(e.page) + " / " + num(e.total) + " 页…";
  if (event == "page_retry") return "第 " + num(e.page) + " 页触发重试：" + text_of(line, "reason").value_or("");
  if (event == "page_done") {
    auto fallback = line.is_object() ? line.find("moderation_fallback") : line.end();
    const bool moderated = line.is_object() && fallback != line.end() && fallback->is_boolean() && fallback->get<bool>();
    return "第 " + num(e.page) + " / " + num(e.total) + " 页完成" + time_suffix(e.elapsed_ms) +
           (moderated ? " · 本机截图OCR保底" : "");
  }
  if (event == "local_ocr_done") return "本机离线高精度字形预识别完成（" + num(count_of(line, "pages_processed")) + " 页）";
  if (event == "page_moderation_ocr_fallback")
    return "🛡️ 第 " + num(e.page) + " 页触发云端内容风控，已自动切换 300 DPI 页面截图本机离线 OCR（识别 " +
           num(count_of(line, "chars")) + " 字）";
  if (event == "job_aborted_recoverable") return text_of(line, "message").value_or("已保护断点缓存并暂停");
  if (event == "error")
    return "错误 [" + text_of(line, "code").value_or("ERR") + "]：" + text_of(line, "message").value_or("");
  if (event == "qa_completed") return "质检完成：" + text_of(line, "status").value_or("done");
  return "事件: " + event;
}

}  // namespace

RunnerLineEvent apply_runner_line(RunnerLineState& state, const util::Json& line) {
  RunnerLineEvent e;
  e.event = text_of(line, "event").value_or("info");
  e.page = count_of(line, "page");
  // A present but unusable "total" keeps the last total and hides "total_pages".
  const char* total_key = has_key(line, "total") ? "total" : "total_pages";
  if (auto t = count_of(line, total_key)) state.last_total = t;
  e.elapsed_ms = count_of(line, "elapsed_ms");
  if (auto t = count_of(line, "total_tokens")) {
    // The sum stops at the 64-bit maximum instead of wrapping: when 5 are left and a line brings 9
    // tokens, only 5 are added.
    const auto room = std::numeric_limits<std::uint64_t>::max() - state.token_sum;
    state.token_sum += std::min(*t, room);
  }
  if (e.event == "page_moderation_ocr_fallback" && state.moderation_pages < std::numeric_limits<std::uint32_t>::max())
    ++state.moderation_pages;
  if (e.event == "error" || e.event == "job_aborted_recoverable") {
    // A present error_category hides "code" even when it is not a string; the category from an
    // earlier line then stays.
    auto category = has_key(line, "error_category") ? text_of(line, "error_category") : text_of(line, "code");
    if (category) state.last_failure_category = category;
  }
  // Copied only after the updates above, so that the event and the message built from it include
  // this line.
  e.total = state.last_total;
  e.total_tokens = state.token_sum;
  e.message = event_message(e.event, line, e);
  return e;
}

std::string runner_failure_category(int exit_code, const std::optional<std::string>& last_category) {
  // These two codes win over whatever category the lines named.
  if (exit_code == 5) return kNetworkError;
  if (exit_code == 6) return kAuthOrModelError;
  if (last_category) return *last_category;
  return "RUNNER_EXIT_" + std::to_string(exit_code);
}

CategoryTexts failure_category_texts(const std::string& category, const std::string& error_output) {
  if (category == kAuthOrModelError)
    return {"API Key 无效或所选模型不支持视觉输入（未转本地 OCR；请在设置检查模型/Key）",
            "当前 API Key 无效，或所选模型不支持图像视觉解析（例如误选了纯文本模型），未降级使用本地 OCR。"
            "请在「设置 → 算力与本地库」检查 Key 或切换为视觉模型（如 qwen3-vl-plus / 官方内置算力）。"};
  if (category == kNetworkError)
    return {"网络连接中断或超时（已完成页已保留断点缓存，未转本地 OCR；恢复网络后可一键续传）",
            "网络连接中断或云端服务响应超时，已暂停并保留已完成页断点缓存，未降级使用本地 OCR。"
            "请恢复网络后点击「仅重试失败项」继续转录。"};
  // The error output enters the message as it is; the caller in single_item.cpp masks keys when it
  // announces the text.
  return {"解析失败 (" + category + "): " + util::trim(error_output), std::nullopt};
}

}  // namespace sidecar
