// Rebuilding a case's block vectors through the engine's `embed` operation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "util/json.h"

namespace sidecar {

struct RebuildEmbeddingsRequest {
  std::string case_id;
  std::optional<std::string> provider;  // absent: "local_builtin"; passed unchanged
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  bool force = false;
  static constexpr bool kAllowArray = true;
};
// An object, or an array of exactly the six fields in order.
void read_record(util::RecordReader& r, RebuildEmbeddingsRequest& req);

// The engine's summary of one run.
struct RebuildEmbeddingsResult {
  std::string case_id;
  std::string provider;
  std::string model_id;
  std::uint64_t dimensions = 0;
  std::uint64_t total_blocks = 0;
  std::uint64_t indexed_blocks = 0;  // blocks with a stored vector after the run
  std::uint64_t skipped_cached = 0;
  std::uint64_t elapsed_ms = 0;
  static constexpr bool kAllowArray = true;
};
// An object with all eight keys (others ignored), or an array of the eight.
void read_record(util::RecordReader& r, RebuildEmbeddingsResult& res);
util::OrderedJson to_json(const RebuildEmbeddingsResult& res);

// The engine's arguments after the interpreter: "-m core.cli --db .. --vault-root
// .. embed --case-id .. --provider ..", then "--model" and "--base-url" (trimmed,
// when not blank), "--force", and "--config-stdin" when the key is not blank.
// The key itself never appears.
std::vector<std::string> embed_arguments(state::AppState& app, const RebuildEmbeddingsRequest& req);

// Runs the engine's `embed` for the case in the data root and waits for it,
// the key (unchanged) on its standard input as {"api_key": ..} only with
// --config-stdin. Failures: "无法启动语义向量构建脚本: {}",
// "等待向量构建完成失败: {}", "语义索引构建失败: {stderr}",
// "解析语义索引结果失败: {reader error} ({stdout})"; the key is masked in
// every engine text.
std::expected<RebuildEmbeddingsResult, std::string> rebuild_case_embeddings(state::AppState& app,
                                                                          const RebuildEmbeddingsRequest& req);

}  // namespace sidecar
