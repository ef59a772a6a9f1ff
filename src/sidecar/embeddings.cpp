/*
 * Runs one embedding build as a child process and turns its printed JSON into a typed result. The
 * arguments are built first; an API key is left out of them and goes to the child's standard input
 * instead. After the child ends, its exit status is checked before its output is parsed, and
 * messages that quote that output are masked with the key.
 */
#include "sidecar/embeddings.h"

#include "proc_util/io.h"
#include "proc_util/python.h"
#include "util/secret_mask.h"
#include "util/text.h"

namespace sidecar {

namespace {

// Absent, empty and whitespace-only values all count as not given.
bool blank(const std::optional<std::string>& v) { return !v || util::trim(*v).empty(); }

}  // namespace

void read_record(util::RecordReader& r, RebuildEmbeddingsRequest& req) {
  // The length must match the number of fields read below; adding a field means raising it too.
  r.expect_array_length(6);
  r.required("case_id", req.case_id);
  r.optional("provider", req.provider);
  r.optional("model", req.model);
  r.optional("base_url", req.base_url);
  r.optional("api_key", req.api_key);
  r.optional_or("force", req.force);
}

void read_record(util::RecordReader& r, RebuildEmbeddingsResult& res) {
  r.required("case_id", res.case_id);
  r.required("provider", res.provider);
  r.required("model_id", res.model_id);
  r.required("dimensions", res.dimensions);
  r.required("total_blocks", res.total_blocks);
  r.required("indexed_blocks", res.indexed_blocks);
  r.required("skipped_cached", res.skipped_cached);
  r.required("elapsed_ms", res.elapsed_ms);
}

// Writes the same eight keys that the reader above requires, in this order, which OrderedJson
// keeps.
util::OrderedJson to_json(const RebuildEmbeddingsResult& res) {
  util::OrderedJson j = util::OrderedJson::object();
  j["case_id"] = res.case_id;
  j["provider"] = res.provider;
  j["model_id"] = res.model_id;
  j["dimensions"] = res.dimensions;
  j["total_blocks"] = res.total_blocks;
  j["indexed_blocks"] = res.indexed_blocks;
  j["skipped_cached"] = res.skipped_cached;
  j["elapsed_ms"] = res.elapsed_ms;
  return j;
}

// Places the database and vault options before the `embed` command and its own options after it.
// For case "c1" with model " m " and force set, the part from `embed` on is: embed --case-id c1
// --provider local_builtin --model m --force.
std::vector<std::string> embed_arguments(state::AppState& app, const RebuildEmbeddingsRequest& req) {
  std::vector<std::string> args{"-m",         "core.cli",  "--db",       app.get_db_path().string(),
                                "--vault-root", app.vault_root.string(), "embed", "--case-id",
                                req.case_id,  "--provider", req.provider.value_or("local_builtin")};
  if (!blank(req.model)) args.insert(args.end(), {"--model", util::trim(*req.model)});
  if (!blank(req.base_url)) args.insert(args.end(), {"--base-url", util::trim(*req.base_url)});
  if (req.force) args.push_back("--force");
  // Only announces that a key will come on standard input. The test must stay the same as the one
  // for `with_key` in rebuild_case_embeddings, or the child would be told to read a key that is
  // not sent.
  if (!blank(req.api_key)) args.push_back("--config-stdin");
  return args;
}

std::expected<RebuildEmbeddingsResult, std::string> rebuild_case_embeddings(state::AppState& app,
                                                                          const RebuildEmbeddingsRequest& req) {
  auto cmd = proc_util::python_command(app.python_path);
  cmd.args = embed_arguments(app, req);
  cmd.dir(app.vault_root);
  const bool with_key = !blank(req.api_key);
  // Without a key the child gets the null device, so a read from its input ends at once instead of
  // waiting.
  cmd.in = with_key ? proc_util::Stdio::Pipe : proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::unexpected("无法启动语义向量构建脚本: " + child.error());
  std::string input;
  // `input` stays empty without a key; otherwise it is one compact JSON object with the single key
  // "api_key".
  if (with_key) input = util::dump_compact(util::Json{{"api_key", *req.api_key}});
  auto output = proc_util::collect(*child, std::move(input));
  if (!output) return std::unexpected("等待向量构建完成失败: " + output.error());
  // Holds the key exactly as it was sent, for masking in the messages below; without a key the
  // list is empty.
  const std::vector<std::string> secrets = with_key ? std::vector<std::string>{*req.api_key} : std::vector<std::string>{};
  // A failed exit is reported from standard error, and whatever the child printed as a result is
  // ignored.
  if (!output->status.success())
    return std::unexpected("语义索引构建失败: " +
                           util::mask_secrets(util::trim(util::from_utf8_lossy(output->err)), secrets));
  const std::string out = util::from_utf8_lossy(output->out);
  // A successful exit is not enough: the output must be strict JSON and then hold every required
  // field. Both failures share one prefix and quote the whole output after the reason.
  auto parsed = util::parse_json_strict(util::trim(out));
  if (!parsed) return std::unexpected("解析语义索引结果失败: " + parsed.error() + " (" + util::mask_secrets(out, secrets) + ")");
  auto result = util::read_record_from<RebuildEmbeddingsResult>(*parsed);
  if (!result) return std::unexpected("解析语义索引结果失败: " + result.error() + " (" + util::mask_secrets(out, secrets) + ")");
  return *result;
}

}  // namespace sidecar
