// Evidence search benchmark on the vault of bench/search_vault.py (run by
// bench/search on an optimised build):
//  - rebuild: the engine's `embed --force` of the searched case against a
//    single-threaded loop here (read the texts, embed them with
//    semantic::embed_text_local_builtin, write the blobs in one transaction);
//  - lexical: 40 fixed queries at limit 20 against the bare full-text
//    statement (and short terms against the bare LIKE scan), same run;
//  - hybrid: the same queries in hybrid mode.
// Prints its figures and `ratio:` lines. Usage: bench_search DATA_ROOT [--skip-rebuild]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/documents.h"
#include "db/search/embedding_status.h"
#include "db/search/lexical.h"
#include "db/search/search.h"
#include "db/search/terms.h"
#include "db/search/vector_cache.h"
#include "db/vault.h"
#include "semantic/embedder.h"
#include "sidecar/embeddings.h"
#include "state/app_state.h"
#include "util/crypto.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kCase = "bench";
constexpr std::int64_t kLimit = 20;
constexpr int kRepeats = 5;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Query {
  std::string kind, text;
};

const std::vector<Query>& queries() {
  static const std::vector<Query> q = {
      {"rare", "蝴蝶效应条款"}, {"rare", "量子纠缠协议"}, {"rare", "xylophone"}, {"rare", "zeppelin charter"},
      {"rare", "琥珀色印章"}, {"rare", "北极星仲裁庭"}, {"rare", "quokka"}, {"rare", "玄武岩租约"},
      {"rare", "nebula escrow"}, {"rare", "翡翠保函"},
      {"common", "违约金"}, {"common", "本院认为"}, {"common", "借款合同"}, {"common", "contract"},
      {"common", "payment"}, {"common", "诉讼时效"}, {"common", "interest"}, {"common", "股权转让"},
      {"common", "强制执行"}, {"common", "the court"},
      {"phrase", "\"late fee\""}, {"phrase", "\"breach of contract\""}, {"phrase", "\"支付货款\""},
      {"phrase", "\"驳回原告的诉讼请求\""}, {"phrase", "\"shall pay\""}, {"phrase", "\"按照合同约定\""},
      {"phrase", "\"承担连带责任\""}, {"phrase", "\"the seller\""}, {"phrase", "\"逾期付款 利息\""},
      {"phrase", "\"bank statement\""},
      {"two-char", "合同 违约金"}, {"two-char", "利息 借款合同"}, {"two-char", "租金 不动产"}, {"two-char", "原告 本院认为"},
      {"two-char", "担保 保证人"}, {"two-char", "合同"}, {"two-char", "利息"}, {"two-char", "租金 押金"},
      {"two-char", "解除 劳动合同"}, {"two-char", "发票"},
  };
  return q;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// The bare statement a query is measured against: the ranked full-text
// lookup of its long terms, or, for short terms alone, the LIKE scan.
double bare_ms(db::Connection& conn, const std::string& query) {
  const auto terms = db::parse_query_terms(query);
  const auto longs = db::long_terms(terms), shorts = db::short_terms(terms);
  const auto t = Clock::now();
  if (!longs.empty()) {
    auto st = conn.query("SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ? ORDER BY rank LIMIT 20",
                         db::fts_match_query(longs));
    while (st && st->step().value_or(false)) {
    }
  } else {
    std::string sql = "SELECT rowid FROM blocks WHERE case_id = ?";
    for (std::size_t i = 0; i < shorts.size(); ++i) sql += " AND content_text LIKE ? ESCAPE '\\'";
    auto st = conn.prepare(sql);
    st->bind(1, kCase);
    for (std::size_t i = 0; i < shorts.size(); ++i) {
      std::string pattern = "%";
      pattern += db::escape_like(shorts[i]);
      pattern += '%';
      st->bind(static_cast<int>(i + 2), pattern);
    }
    while (st->step().value_or(false)) {
    }
  }
  return ms_since(t);
}

double search_ms(const fs::path& db, const std::string& query, const char* mode, std::string* effective = nullptr,
                 std::int64_t limit = kLimit) {
  const auto t = Clock::now();
  auto r = db::search_evidence(db, kCase, query, mode, {}, {}, limit);
  const double ms = ms_since(t);
  if (!r) std::fprintf(stderr, "search failed: %s\n", r.error().c_str());
  if (r && effective) *effective = r->effective_mode;
  return ms;
}

void lexical_bench(const fs::path& db) {
  auto conn = db::open_conn(db).value();
  std::map<std::string, std::vector<double>> ours, bare;
  std::vector<double> ours_ranked, bare_ranked, ours_short, bare_short;
  for (const auto& q : queries()) {
    std::string mode;
    search_ms(db, q.text, "lexical", &mode);  // warm the page cache
    bare_ms(conn, q.text);
    for (int i = 0; i < kRepeats; ++i) {
      const double o = search_ms(db, q.text, "lexical"), b = bare_ms(conn, q.text);
      ours[q.kind].push_back(o);
      bare[q.kind].push_back(b);
      (mode == "exact_substring_short_cjk" ? ours_short : ours_ranked).push_back(o);
      (mode == "exact_substring_short_cjk" ? bare_short : bare_ranked).push_back(b);
    }
  }
  std::printf("lexical, limit %lld, %d runs per query (ms):\n", static_cast<long long>(kLimit), kRepeats);
  for (const auto& [kind, v] : ours)
    std::printf("  %-9s search p50 %8.2f p95 %8.2f | bare p50 %8.2f p95 %8.2f\n", kind.c_str(), percentile(v, .5),
                percentile(v, .95), percentile(bare[kind], .5), percentile(bare[kind], .95));
  std::printf("  ranked    search p50 %8.2f p95 %8.2f | bare FTS  p50 %8.2f p95 %8.2f\n", percentile(ours_ranked, .5),
              percentile(ours_ranked, .95), percentile(bare_ranked, .5), percentile(bare_ranked, .95));
  std::printf("  short     search p50 %8.2f p95 %8.2f | bare LIKE p50 %8.2f p95 %8.2f\n", percentile(ours_short, .5),
              percentile(ours_short, .95), percentile(bare_short, .5), percentile(bare_short, .95));
  std::printf("ratio: lexical ranked p50 search/bare FTS = %.2f (target <= 1.2)\n",
              percentile(ours_ranked, .5) / percentile(bare_ranked, .5));
  std::printf("ratio: short terms p50 search/bare LIKE = %.2f\n", percentile(ours_short, .5) / percentile(bare_short, .5));

  // The plain statement without the bounded path, for the common terms.
  std::vector<double> plain;
  for (const auto& q : queries()) {
    if (q.kind != "common") continue;
    db::LexicalQuery lq;
    lq.terms = db::parse_query_terms(q.text);
    lq.long_terms = db::long_terms(lq.terms);
    lq.short_terms = db::short_terms(lq.terms);
    lq.case_id = kCase;
    lq.limit = kLimit;
    const auto t = Clock::now();
    auto r = db::run_lexical_statement(conn, lq);
    plain.push_back(ms_since(t));
  }
  std::printf("  common terms through the plain statement: p50 %.2f ms (for reference)\n", percentile(plain, .5));
}

void hybrid_bench(const fs::path& db) {
  std::vector<double> times, lexical;
  std::map<std::string, int> modes;
  const double cold = search_ms(db, "违约金", "hybrid");
  for (int i = 0; i < kRepeats; ++i)
    for (const auto& q : queries()) {
      std::string mode;
      times.push_back(search_ms(db, q.text, "hybrid", &mode));
      ++modes[mode];
      // The lexical half alone: hybrid asks it for twice the limit.
      lexical.push_back(search_ms(db, q.text, "lexical", nullptr, 2 * kLimit));
    }
  std::printf("hybrid, limit %lld: first call (vectors read into memory) %.0f ms; then p50 %.2f ms, p95 %.2f ms\n",
              static_cast<long long>(kLimit), cold, percentile(times, .5), percentile(times, .95));
  std::vector<double> scans;
  for (const auto& q : queries()) {
    const auto t = Clock::now();
    db::cached_semantic_vector_scan(db, kCase, q.text, {}, {}, 2 * kLimit);
    scans.push_back(ms_since(t));
  }
  std::printf("  semantic scan alone, from memory: p50 %.2f ms, p95 %.2f ms\n", percentile(scans, .5),
              percentile(scans, .95));
  for (const auto& [m, n] : modes) std::printf("  %s: %d\n", m.c_str(), n);
  std::printf("ratio: hybrid p50 / 100 ms = %.2f (target <= 1.0 on 8 cores)\n", percentile(times, .5) / 100.0);
  std::printf("ratio: hybrid p50 / its lexical half alone p50 (%.2f ms) = %.2f\n", percentile(lexical, .5),
              percentile(times, .5) / percentile(lexical, .5));
}

// The single-threaded reference: texts read, embedded and written here.
double cpp_rebuild_rate(const fs::path& db) {
  auto conn = db::open_conn(db).value();
  const auto t = Clock::now();
  auto txn = db::Transaction::immediate(conn).value();
  auto read = conn.query(std::string("SELECT id, CAST(content_text AS BLOB) FROM blocks WHERE case_id = ?1 AND ") +
                             db::kIndexableBlock, kCase).value();
  auto write = conn.prepare(
      "INSERT INTO block_vectors (block_id, case_id, model_id, dimensions, vector_blob, content_hash) "
      "VALUES (?1, ?2, ?3, 256, ?4, ?5) ON CONFLICT(block_id, model_id) DO UPDATE SET case_id = excluded.case_id, "
      "dimensions = excluded.dimensions, vector_blob = excluded.vector_blob, content_hash = excluded.content_hash, "
      "updated_at = CURRENT_TIMESTAMP").value();
  std::size_t n = 0;
  while (read.step().value()) {
    const auto bytes = read.get<std::vector<std::uint8_t>>(1);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string blob = semantic::vector_blob(semantic::embed_text_local_builtin(text));
    write.reset();
    write.bind_all(read.get<std::string>(0), kCase, semantic::kLocalModelId, db::Blob{blob}, util::sha256_hex(text));
    if (!write.run()) std::fprintf(stderr, "write failed\n");
    ++n;
  }
  txn.commit().value();
  return static_cast<double>(n) / (ms_since(t) / 1000.0);
}

void rebuild_bench(state::AppState& app, const fs::path& db) {
  const auto t = Clock::now();
  auto r = sidecar::rebuild_case_embeddings(app, {kCase, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true});
  const double secs = ms_since(t) / 1000.0;
  if (!r) {
    std::fprintf(stderr, "embed --force failed: %s\n", r.error().c_str());
    return;
  }
  const double engine_rate = static_cast<double>(r->total_blocks) / secs;
  const double cpp_rate = cpp_rebuild_rate(db);
  std::printf("rebuild of %llu blocks: engine embed --force %.0f blocks/s (%.1f s), single-threaded C++ loop %.0f blocks/s\n",
              static_cast<unsigned long long>(r->total_blocks), engine_rate, secs, cpp_rate);
  std::printf("ratio: rebuild engine/C++ = %.2f (target >= 0.8)\n", engine_rate / cpp_rate);
  // The engine's stored bytes are the application's own, on a sample.
  auto conn = db::open_conn(db).value();
  auto st = conn.query("SELECT CAST(b.content_text AS BLOB), bv.vector_blob FROM block_vectors bv JOIN blocks b ON "
                       "b.id = bv.block_id WHERE bv.case_id = ?1 AND bv.rowid % 997 = 0", kCase).value();
  std::size_t same = 0, all = 0;
  while (st.step().value()) {
    const auto text = st.get<std::vector<std::uint8_t>>(0);
    const auto blob = st.get<std::vector<std::uint8_t>>(1);
    const auto want = semantic::vector_blob(semantic::embed_text_local_builtin(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size())));
    same += std::string(blob.begin(), blob.end()) == want;
    ++all;
  }
  std::printf("  stored vectors equal to the application's embedder: %zu of %zu sampled\n", same, all);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_search DATA_ROOT [--skip-rebuild]\n");
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  const bool skip_rebuild = argc > 2 && std::string(argv[2]) == "--skip-rebuild";
  const fs::path db = root / "out" / "vault" / "tessorin.db";
  if (auto s = db::ensure_schema(db, root); !s) {
    std::fprintf(stderr, "schema: %s\n", s.error().c_str());
    return 1;
  }
  state::AppState app(root, db, "/usr/bin/python3");
  auto status = db::get_embedding_status(db, kCase).value();
  std::printf("case %s: %lld blocks, %lld indexed; %u hardware threads\n", kCase,
              static_cast<long long>(status.total_blocks), static_cast<long long>(status.indexed_blocks),
              std::thread::hardware_concurrency());
  if (status.indexed_blocks < status.total_blocks) {
    const auto t = Clock::now();
    auto r = sidecar::rebuild_case_embeddings(app, {kCase, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false});
    std::printf("vectors written by embed in %.1f s%s\n", ms_since(t) / 1000.0, r ? "" : (" FAILED: " + r.error()).c_str());
  }
  if (!skip_rebuild) rebuild_bench(app, db);
  lexical_bench(db);
  hybrid_bench(db);
  return 0;
}
