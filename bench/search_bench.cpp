// Evidence search benchmark on the vault of bench/search_vault.py (run by
// bench/search on an optimised build):
//  - rebuild: the engine's `embed --force` of the searched case against a
//    loop here on as many threads as the engine has worker processes (read
//    the texts, embed them with semantic::embed_text_local_builtin, write
//    the blobs in one transaction);
//  - lexical: 40 fixed queries at limit 20 against the bare full-text
//    statement (and short terms against the bare LIKE scan), same run; the
//    rare terms also against a bare statement that gives what their answer
//    shows (titles and pages of the hits) on a connection opened as the
//    search opens its own, so that the search's fixed cost shows;
//  - hybrid: the same queries in hybrid mode, against their lexical half
//    alone (lexical mode at twice the limit), same run.
// Prints its figures and `ratio:` lines, in wall and processor time. Usage:
// bench_search DATA_ROOT [--skip-rebuild]
#include <sched.h>

#include <algorithm>
#include <atomic>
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
#include "lib/measure.h"
#include "semantic/embedder.h"
#include "sidecar/embeddings.h"
#include "state/app_state.h"
#include "util/crypto.h"

namespace {

namespace fs = std::filesystem;
using bench::Cost;
constexpr const char* kCase = "bench";
constexpr std::int64_t kLimit = 20;
constexpr int kRepeats = 5;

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

// Each figure's percentile on its own, in milliseconds.
Cost percentile_ms(const std::vector<Cost>& runs, double p) {
  std::vector<double> wall, cpu;
  for (const auto& c : runs) {
    wall.push_back(c.wall * 1000);
    cpu.push_back(c.cpu * 1000);
  }
  return {percentile(wall, p), percentile(cpu, p)};
}

// The bare statement a query is measured against: the ranked full-text
// lookup of its long terms, or, for short terms alone, the LIKE scan.
Cost bare_cost(db::Connection& conn, const std::string& query) {
  const auto terms = db::parse_query_terms(query);
  const auto longs = db::long_terms(terms), shorts = db::short_terms(terms);
  bench::Meter meter;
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
  return meter.elapsed();
}

// A fresh connection, opened as the search opens its own, and the ranked
// titles and pages of the case's hits of the query's long terms.
Cost bare_titles_cost(const fs::path& db, const std::string& query) {
  const auto longs = db::long_terms(db::parse_query_terms(query));
  bench::Meter meter;
  auto conn = db::open_conn(db);
  if (!conn) return meter.elapsed();
  auto st = conn->query("SELECT d.doc_title, p.seq_page_num FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid "
                        "LEFT JOIN pages p ON p.id = b.page_id LEFT JOIN documents d ON d.id = b.doc_id "
                        "WHERE blocks_fts MATCH ?1 AND b.case_id = ?2 ORDER BY bm25(blocks_fts) LIMIT ?3",
                        db::fts_match_query(longs), kCase, kLimit);
  while (st && st->step().value_or(false)) {
  }
  return meter.elapsed();
}

Cost search_cost(const fs::path& db, const std::string& query, const char* mode, std::string* effective = nullptr,
                 std::int64_t limit = kLimit) {
  bench::Meter meter;
  auto r = db::search_evidence(db, kCase, query, mode, {}, {}, limit);
  const Cost cost = meter.elapsed();
  if (!r) std::fprintf(stderr, "search failed: %s\n", r.error().c_str());
  if (r && effective) *effective = r->effective_mode;
  return cost;
}

// p50 and p95 of the two sides, wall time.
void print_p50_p95(const char* label, const std::vector<Cost>& ours, const char* bare_label,
                   const std::vector<Cost>& bare) {
  std::printf("  %-9s search p50 %8.2f p95 %8.2f | %-9s p50 %8.2f p95 %8.2f\n", label, percentile_ms(ours, .5).wall,
              percentile_ms(ours, .95).wall, bare_label, percentile_ms(bare, .5).wall, percentile_ms(bare, .95).wall);
}

// The ratio lines of the p50s of two sides.
void print_p50_ratio(const char* what, const std::vector<Cost>& ours, const std::vector<Cost>& bare,
                     const char* target = nullptr) {
  bench::print_ratio(what, percentile_ms(ours, .5), percentile_ms(bare, .5), target);
}

void lexical_bench(const fs::path& db) {
  auto conn = db::open_conn(db).value();
  std::map<std::string, std::vector<Cost>> ours, bare;
  std::vector<Cost> ours_ranked, bare_ranked, ours_short, bare_short, bare_titles;
  for (const auto& q : queries()) {
    std::string mode;
    search_cost(db, q.text, "lexical", &mode);  // warm the page cache
    bare_cost(conn, q.text);
    for (int i = 0; i < kRepeats; ++i) {
      const Cost o = search_cost(db, q.text, "lexical"), b = bare_cost(conn, q.text);
      ours[q.kind].push_back(o);
      bare[q.kind].push_back(b);
      (mode == "exact_substring_short_cjk" ? ours_short : ours_ranked).push_back(o);
      (mode == "exact_substring_short_cjk" ? bare_short : bare_ranked).push_back(b);
      if (q.kind == "rare") bare_titles.push_back(bare_titles_cost(db, q.text));
    }
  }
  std::printf("lexical, limit %lld, %d runs per query (ms, wall):\n", static_cast<long long>(kLimit), kRepeats);
  for (const auto& [kind, v] : ours) print_p50_p95(kind.c_str(), v, "bare", bare[kind]);
  print_p50_p95("ranked", ours_ranked, "bare FTS", bare_ranked);
  print_p50_p95("short", ours_short, "bare LIKE", bare_short);
  print_p50_ratio("lexical ranked p50 search / bare FTS", ours_ranked, bare_ranked, "target <= 1.2");
  print_p50_ratio("short terms p50 search / bare LIKE", ours_short, bare_short);
  print_p50_p95("rare", ours["rare"], "titles", bare_titles);
  print_p50_ratio("rare terms p50 search / titles and pages on a fresh connection", ours["rare"], bare_titles,
                  "target <= 1.5");

  // The plain statement without the bounded path, for the common terms.
  std::vector<Cost> plain;
  for (const auto& q : queries()) {
    if (q.kind != "common") continue;
    db::LexicalQuery lq;
    lq.terms = db::parse_query_terms(q.text);
    lq.long_terms = db::long_terms(lq.terms);
    lq.short_terms = db::short_terms(lq.terms);
    lq.case_id = kCase;
    lq.limit = kLimit;
    plain.push_back(bench::measure([&] { (void)db::run_lexical_statement(conn, lq); }));
  }
  std::printf("  common terms through the plain statement: p50 %.2f ms (for reference)\n",
              percentile_ms(plain, .5).wall);
}

void hybrid_bench(const fs::path& db) {
  std::vector<Cost> times, lexical;
  std::map<std::string, int> modes;
  const Cost cold = search_cost(db, "违约金", "hybrid");
  for (int i = 0; i < kRepeats; ++i)
    for (const auto& q : queries()) {
      std::string mode;
      times.push_back(search_cost(db, q.text, "hybrid", &mode));
      ++modes[mode];
      // The lexical half alone: hybrid asks it for twice the limit.
      lexical.push_back(search_cost(db, q.text, "lexical", nullptr, 2 * kLimit));
    }
  const Cost p50 = percentile_ms(times, .5);
  std::printf("hybrid, limit %lld: first call (vectors read into memory) %.0f ms; then p50 %.2f ms (processor "
              "%.2f ms), p95 %.2f ms\n",
              static_cast<long long>(kLimit), cold.wall * 1000, p50.wall, p50.cpu, percentile_ms(times, .95).wall);
  std::vector<Cost> scans;
  for (const auto& q : queries())
    scans.push_back(bench::measure([&] { db::cached_semantic_vector_scan(db, kCase, q.text, {}, {}, 2 * kLimit); }));
  std::printf("  semantic scan alone, from memory: p50 %.2f ms (processor %.2f ms), p95 %.2f ms\n",
              percentile_ms(scans, .5).wall, percentile_ms(scans, .5).cpu, percentile_ms(scans, .95).wall);
  for (const auto& [m, n] : modes) std::printf("  %s: %d\n", m.c_str(), n);
  std::printf("  its lexical half alone: p50 %.2f ms (processor %.2f ms)\n", percentile_ms(lexical, .5).wall,
              percentile_ms(lexical, .5).cpu);
  print_p50_ratio("hybrid p50 / its lexical half alone p50", times, lexical, "target <= 1.1");
}

// As many as the engine's worker processes: the processors this process may use.
std::size_t engine_workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

struct Embedded {
  std::string id, text, blob, digest;
};

// The reference: texts read here, embedded on `workers` threads in slices,
// each slice written in one transaction as soon as it is ready. Answers
// the number of blocks.
std::size_t cpp_rebuild(const fs::path& db, std::size_t workers) {
  constexpr std::size_t kSlice = 1024;
  auto conn = db::open_conn(db).value();
  std::vector<Embedded> rows;
  auto read = conn.query(std::string("SELECT id, CAST(content_text AS BLOB) FROM blocks WHERE case_id = ?1 AND ") +
                             db::kIndexableBlock, kCase).value();
  while (read.step().value()) {
    const auto bytes = read.get<std::vector<std::uint8_t>>(1);
    rows.push_back({read.get<std::string>(0), std::string(bytes.begin(), bytes.end()), {}, {}});
  }
  const std::size_t slices = (rows.size() + kSlice - 1) / kSlice;
  std::vector<std::atomic<bool>> ready(slices);
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> pool;
  for (std::size_t w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (std::size_t s; (s = next++) < slices;) {
        for (std::size_t i = s * kSlice; i < std::min(rows.size(), (s + 1) * kSlice); ++i) {
          rows[i].blob = semantic::vector_blob(semantic::embed_text_local_builtin(rows[i].text));
          rows[i].digest = util::sha256_hex(rows[i].text);
        }
        ready[s].store(true);
        ready[s].notify_one();
      }
    });
  auto txn = db::Transaction::immediate(conn).value();
  auto write = conn.prepare(
      "INSERT INTO block_vectors (block_id, case_id, model_id, dimensions, vector_blob, content_hash) "
      "VALUES (?1, ?2, ?3, 256, ?4, ?5) ON CONFLICT(block_id, model_id) DO UPDATE SET case_id = excluded.case_id, "
      "dimensions = excluded.dimensions, vector_blob = excluded.vector_blob, content_hash = excluded.content_hash, "
      "updated_at = CURRENT_TIMESTAMP").value();
  for (std::size_t s = 0; s < slices; ++s) {
    ready[s].wait(false);
    for (std::size_t i = s * kSlice; i < std::min(rows.size(), (s + 1) * kSlice); ++i) {
      write.reset();
      write.bind_all(rows[i].id, kCase, semantic::kLocalModelId, db::Blob{rows[i].blob}, rows[i].digest);
      if (!write.run()) std::fprintf(stderr, "write failed\n");
    }
  }
  txn.commit().value();
  return rows.size();
}

void rebuild_bench(state::AppState& app, const fs::path& db) {
  bench::Meter meter;
  auto r = sidecar::rebuild_case_embeddings(app, {kCase, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true});
  const Cost engine = meter.elapsed();
  if (!r) {
    std::fprintf(stderr, "embed --force failed: %s\n", r.error().c_str());
    return;
  }
  const std::size_t workers = engine_workers();
  std::size_t blocks = 0;
  const Cost cpp = bench::measure([&] { blocks = cpp_rebuild(db, workers); });
  const auto total = static_cast<double>(r->total_blocks);
  std::printf("rebuild of %.0f blocks: engine embed --force %.0f blocks/s (%.1f s, processor %.1f s); C++ loop on %zu "
              "threads (%zu blocks) %.0f blocks/s (%.1f s, processor %.1f s)\n",
              total, total / engine.wall, engine.wall, engine.cpu, workers, blocks,
              static_cast<double>(blocks) / cpp.wall, cpp.wall, cpp.cpu);
  // Rates: the C++ time over the engine's.
  bench::print_ratio("rebuild rate engine / C++", cpp.wall / engine.wall, cpp.cpu / engine.cpu, "target >= 0.8");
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
    bench::Meter meter;
    auto r = sidecar::rebuild_case_embeddings(app, {kCase, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false});
    std::printf("vectors written by embed in %.1f s%s\n", meter.elapsed().wall,
                r ? "" : (" FAILED: " + r.error()).c_str());
  }
  if (!skip_rebuild) rebuild_bench(app, db);
  lexical_bench(db);
  hybrid_bench(db);
  return 0;
}
