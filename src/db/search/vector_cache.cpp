// Built with -ffp-contract=off (cmake/semantic.cmake), like vector_scan.cpp:
// the sums here must equal the ones made there.
#include "db/search/vector_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "db/vault.h"

namespace db {

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kDims = semantic::kDimensions;
// Vaults whose connection the cache keeps at most.
constexpr std::size_t kMaxVaults = 4;
// Rows scored together: their sums stay in the processor's cache.
constexpr std::size_t kScoreBlock = 2048;
// Rows per scoring thread at least.
constexpr std::size_t kRowsPerThread = 32768;

// One case's vectors of the local model, in database order.
struct Slice {
  std::vector<std::string> ids;
  std::vector<std::int32_t> doc, section;  // index into the maps; -1 when not text
  std::unordered_map<std::string, std::int32_t> doc_index, section_index;
  std::array<std::vector<float>, kDims> cols;  // component i of row j is cols[i][j]
  std::vector<std::size_t> nonfinite;          // rows holding a NaN or an infinity
  std::size_t rows() const { return ids.size(); }
};

struct CachedCase {
  std::shared_ptr<const Slice> slice;  // null: too large to keep
  std::uint64_t used = 0;
};

struct CachedVault {
  Connection conn;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t data_version = -1;
  std::map<std::string, CachedCase, std::less<>> cases;
};

struct Cache {
  std::mutex mutex;
  std::map<std::string, CachedVault> vaults;
  std::uint64_t tick = 0;
  std::size_t rows = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::size_t rows_of(const CachedVault& v) {
  std::size_t n = 0;
  for (const auto& [_, c] : v.cases) n += c.slice ? c.slice->rows() : 0;
  return n;
}

void drop_cases(Cache& c, CachedVault& v) {
  c.rows -= rows_of(v);
  v.cases.clear();
}

std::uint64_t last_use(const CachedVault& v) {
  std::uint64_t t = 0;
  for (const auto& [_, cc] : v.cases) t = std::max(t, cc.used);
  return t;
}

void drop_vault(Cache& c, std::map<std::string, CachedVault>::iterator it) {
  drop_cases(c, it->second);
  c.vaults.erase(it);
}

// Frees room for `rows` more rows by dropping the least recently used cases.
void make_room(Cache& c, std::size_t rows) {
  while (c.rows + rows > kVectorCacheRows) {
    CachedVault* owner = nullptr;
    std::map<std::string, CachedCase, std::less<>>::iterator victim;
    for (auto& [_, v] : c.vaults)
      for (auto it = v.cases.begin(); it != v.cases.end(); ++it)
        if (it->second.slice && (!owner || it->second.used < victim->second.used)) owner = &v, victim = it;
    if (!owner) return;
    c.rows -= victim->second.slice->rows();
    owner->cases.erase(victim);
  }
}

std::int32_t intern(std::unordered_map<std::string, std::int32_t>& index, const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) return -1;
  auto [it, fresh] = index.try_emplace(st.get<std::string>(col), static_cast<std::int32_t>(index.size()));
  return it->second;
}

// Rows read but not yet moved into the columns: a few MiB, so that the
// move writes each column sequentially.
class RowBuffer {
 public:
  static constexpr std::size_t kRows = 2048;
  explicit RowBuffer(Slice& s) : s_(s) { values_.reserve(kRows * kDims); }

  // Takes the statement's row when it can be scored (text id, 1024-byte blob).
  void add(const Statement& st) {
    if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_BLOB) return;
    const auto blob = st.get<std::vector<std::uint8_t>>(1);
    if (blob.size() != semantic::kVectorBytes) return;
    bool finite = true;
    for (std::size_t i = 0; i < kDims; ++i) {
      const float f = semantic::blob_component(blob.data(), i);
      finite = finite && std::isfinite(f);
      values_.push_back(f);
    }
    if (!finite) s_.nonfinite.push_back(s_.ids.size());
    s_.ids.push_back(st.get<std::string>(0));
    s_.doc.push_back(intern(s_.doc_index, st, 2));
    s_.section.push_back(intern(s_.section_index, st, 3));
    if (values_.size() == kRows * kDims) flush();
  }

  void flush() {
    const std::size_t n = values_.size() / kDims;
    for (std::size_t i = 0; i < kDims; ++i)
      for (std::size_t j = 0; j < n; ++j) s_.cols[i].push_back(values_[j * kDims + i]);
    values_.clear();
  }

 private:
  Slice& s_;
  std::vector<float> values_;
};

// Reads the case's vectors in one read transaction and the data version of
// that snapshot. Nothing on a database error; a null slice when the case
// has more than the cache may hold.
std::optional<std::shared_ptr<const Slice>> load_slice(Connection& conn, std::string_view case_id,
                                                       std::int64_t& version) {
  auto txn = Transaction::deferred(conn);
  if (!txn) return std::nullopt;
  auto v = conn.query_value<std::int64_t>("PRAGMA data_version");
  if (!v || !*v) return std::nullopt;
  version = **v;
  auto slice = std::make_shared<Slice>();
  if (!vector_table_exists(conn)) return slice;
  auto stored = conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM block_vectors WHERE case_id = ?1 AND model_id = ?2", case_id, semantic::kLocalModelId);
  if (!stored || !*stored) return std::nullopt;
  if (static_cast<std::uint64_t>(**stored) > kVectorCacheRows) return std::shared_ptr<const Slice>();
  for (auto& col : slice->cols) col.reserve(static_cast<std::size_t>(**stored));
  auto st = conn.query(vector_scan_sql(false, false, true), case_id, semantic::kLocalModelId);
  if (!st) return std::nullopt;
  RowBuffer buffer(*slice);
  while (true) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    buffer.add(*st);
  }
  buffer.flush();
  return slice;
}

// The vault's cache entry with its connection, current for the file now at
// `path`: a replaced file or a commit since the cases were read drops them.
CachedVault* current_vault(Cache& c, const std::string& path) {
  struct stat sb{};
  auto it = c.vaults.find(path);
  const bool gone = ::stat(path.c_str(), &sb) != 0;
  if (it != c.vaults.end() && (gone || it->second.dev != sb.st_dev || it->second.ino != sb.st_ino)) {
    drop_vault(c, it);
    it = c.vaults.end();
  }
  if (gone) return nullptr;
  if (it == c.vaults.end()) {
    if (c.vaults.size() >= kMaxVaults)
      drop_vault(c, std::min_element(c.vaults.begin(), c.vaults.end(), [](const auto& a, const auto& b) {
                   return last_use(a.second) < last_use(b.second);
                 }));
    auto conn = open_conn(path);
    if (!conn) return nullptr;
    it = c.vaults.emplace(path, CachedVault{std::move(*conn), sb.st_dev, sb.st_ino, -1, {}}).first;
  }
  CachedVault& v = it->second;
  auto version = v.conn.query_value<std::int64_t>("PRAGMA data_version");
  if (!version || !*version) return nullptr;
  if (**version != v.data_version) {
    drop_cases(c, v);
    v.data_version = **version;
  }
  return &v;
}

std::optional<std::shared_ptr<const Slice>> current_slice(Cache& c, const std::string& path, std::string_view case_id) {
  CachedVault* v = current_vault(c, path);
  if (!v) return std::nullopt;
  if (auto it = v->cases.find(case_id); it != v->cases.end()) {
    it->second.used = ++c.tick;
    return it->second.slice;
  }
  std::int64_t version = -1;
  auto slice = load_slice(v->conn, case_id, version);
  if (!slice) return std::nullopt;
  if (version != v->data_version) {
    drop_cases(c, *v);
    v->data_version = version;
  }
  if (*slice) make_room(c, (*slice)->rows());
  if (*slice) c.rows += (*slice)->rows();
  v->cases[std::string(case_id)] = CachedCase{*slice, ++c.tick};
  return *slice;
}

// A row's rounded score and its index; the better first.
using Ranked = std::pair<double, std::uint32_t>;
bool ranks_before(const Ranked& a, const Ranked& b) {
  return a.first > b.first || (a.first == b.first && a.second < b.second);
}

// What a search asks of the rows: its query's non-zero components, the
// filters (-2: none) and how many rows it keeps.
struct Scoring {
  const Slice& s;
  const std::array<double, kDims>& q;
  const std::vector<std::size_t>& nonzero;
  std::int32_t doc, section;
  std::size_t bound;
};

// The best `bound` rows of [from, to) that pass the filters and the least
// score, ranked as the whole scan ranks them (by rounded score, ties in
// database order), so that the best of every range's best are the scan's.
// Scores are summed a block at a time over the non-zero components (a row
// holding a NaN or an infinity over all of them).
std::vector<Ranked> best_rows(const Scoring& sc, std::size_t from, std::size_t to) {
  const Slice& s = sc.s;
  std::vector<Ranked> heap;  // the worst kept on top once `bound` are kept
  const bool keep_all = sc.bound >= to - from;  // no heap needed
  std::array<double, kScoreBlock> sums;
  auto odd = std::lower_bound(s.nonfinite.begin(), s.nonfinite.end(), from);
  for (std::size_t a = from; a < to; a += kScoreBlock) {
    const std::size_t b = std::min(a + kScoreBlock, to);
    std::fill(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(b - a), 0.0);
    for (std::size_t i : sc.nonzero) {
      const double qi = sc.q[i];
      const float* col = s.cols[i].data();
      for (std::size_t j = a; j < b; ++j) sums[j - a] += qi * static_cast<double>(col[j]);
    }
    for (; odd != s.nonfinite.end() && *odd < b; ++odd) {
      double full = 0.0;
      for (std::size_t i = 0; i < kDims; ++i) full += sc.q[i] * static_cast<double>(s.cols[i][*odd]);
      sums[*odd - a] = full;
    }
    for (std::size_t j = a; j < b; ++j) {
      const double sum = sums[j - a];
      if (!(sum >= kSemanticMinScore)) continue;
      // A later row enters a full heap only with a higher rounded score:
      // far below the worst kept it cannot have one.
      if (!keep_all && heap.size() == sc.bound && !(sum > heap.front().first - 1e-3)) continue;
      if ((sc.doc != -2 && s.doc[j] != sc.doc) || (sc.section != -2 && s.section[j] != sc.section)) continue;
      const Ranked row{round_score(sum), static_cast<std::uint32_t>(j)};
      if (keep_all) {
        heap.push_back(row);
      } else if (heap.size() < sc.bound) {
        heap.push_back(row);
        std::push_heap(heap.begin(), heap.end(), ranks_before);
      } else if (ranks_before(row, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), ranks_before);
        heap.back() = row;
        std::push_heap(heap.begin(), heap.end(), ranks_before);
      }
    }
  }
  return heap;
}

// The best `bound` rows of the slice, ranked; ranges of rows on threads of
// their own.
std::vector<Ranked> best_of_all(const Scoring& sc) {
  const std::size_t n = sc.s.rows();
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min<std::size_t>({hw, 8, n / kRowsPerThread + 1});
  const std::size_t per = (n + threads - 1) / threads;
  std::vector<std::vector<Ranked>> found(threads);
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t)
    pool.emplace_back([&sc, &found, t, from = std::min(n, t * per), to = std::min(n, (t + 1) * per)] {
      found[t] = best_rows(sc, from, to);
    });
  found[0] = best_rows(sc, 0, std::min(n, per));
  for (auto& th : pool) th.join();
  std::vector<Ranked> ranked = std::move(found[0]);
  for (std::size_t t = 1; t < threads; ++t) ranked.insert(ranked.end(), found[t].begin(), found[t].end());
  const auto keep = ranked.begin() + static_cast<std::ptrdiff_t>(std::min(sc.bound, ranked.size()));
  std::partial_sort(ranked.begin(), keep, ranked.end(), ranks_before);
  ranked.erase(keep, ranked.end());
  return ranked;
}

// The wanted index of a filter: -2 when it does not filter, -3 when no row has it.
std::int32_t wanted(const std::unordered_map<std::string, std::int32_t>& index,
                    const std::optional<std::string>& filter) {
  if (!filters(filter)) return -2;
  auto it = index.find(*filter);
  return it == index.end() ? -3 : it->second;
}

std::vector<ScorePair> score_slice(const Slice& s, std::string_view query, const std::optional<std::string>& doc_filter,
                                   const std::optional<std::string>& section_filter, std::size_t bound) {
  std::vector<ScorePair> out;
  const std::int32_t doc = wanted(s.doc_index, doc_filter), section = wanted(s.section_index, section_filter);
  if (doc == -3 || section == -3 || bound == 0) return out;
  const auto q = query_vector(query);
  std::vector<std::size_t> nonzero;
  for (std::size_t i = 0; i < kDims; ++i)
    if (q[i] != 0.0) nonzero.push_back(i);
  if (nonzero.empty()) return out;  // every score is 0 or not a number
  // Ids are copied only for the rows kept.
  for (const auto& [score, j] : best_of_all({s, q, nonzero, doc, section, bound})) out.push_back({s.ids[j], score});
  return out;
}

}  // namespace

std::optional<std::vector<ScorePair>> cached_semantic_vector_scan(const std::filesystem::path& db_path,
                                                                  std::string_view case_id, std::string_view query,
                                                                  const std::optional<std::string>& doc_filter,
                                                                  const std::optional<std::string>& section_filter,
                                                                  std::size_t bound) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(db_path, ec);
  if (ec) return std::nullopt;
  std::shared_ptr<const Slice> slice;
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto found = current_slice(c, canonical.native(), case_id);
    if (!found || !*found) return std::nullopt;
    slice = *found;
  }
  return score_slice(*slice, query, doc_filter, section_filter, bound);
}

void clear_vector_cache() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.vaults.clear();
  c.rows = 0;
}

}  // namespace db
