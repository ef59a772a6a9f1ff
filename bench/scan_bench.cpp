// The import candidate scan over a generated tree (20,000 small files in 400
// folders, each folder with a transcript beside one file) against
// `find DIR -type f -print0 | xargs -0 -P W -n N sha256sum` over the same warm
// tree, in the same run, with as many hashing processes W as the scan has
// hashing threads. The scan is the call as the running program makes it
// (timed inside its process); the reference is the whole pipeline, timed
// from outside; both in wall and processor time (every thread and child
// process). Prints both per round, their medians and the ratios (target: at
// most 1). Run through bench/scan (an optimised build).
//
//   bench_scan [DIR]          DIR: keep (and reuse) the tree there
//   bench_scan --scan-once DIR   one scan of DIR, prints seconds and count
//
// Every timed scan runs in a fresh process, so the digest cache of an
// earlier round never answers for it.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "db/vault.h"
#include "lib/measure.h"
#include "proc_util/io.h"
#include "sidecar/candidate_scan.h"
#include "sidecar/ordered_digests.h"
#include "util/crypto.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 400;
constexpr int kFilesPerFolder = 50;
constexpr int kRounds = 5;
// Files per sha256sum process of the reference: a few batches per process,
// so none waits long for the last one.
constexpr int kFilesPerBatch = kFolders * kFilesPerFolder / 32;

// 49 evidence files of 200-3000 bytes and one transcript per folder.
void make_tree(const fs::path& dir) {
  const char* exts[] = {".pdf", ".txt", ".docx", ".jpg", ".png"};
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> size(200, 3000);
  std::string bytes;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = dir / ("folder_" + std::to_string(d / 20)) / ("sub_" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f + 1 < kFilesPerFolder; ++f) {
      bytes.resize(static_cast<std::size_t>(size(rng)));
      for (auto& b : bytes) b = static_cast<char>(rng());
      std::ofstream(folder / ("file_" + std::to_string(f) + exts[f % 5]), std::ios::binary) << bytes;
    }
    std::ofstream(folder / "file_0_转录.md") << "transcript " << d;
  }
}

std::string db_path_for(const fs::path& data) { return (data / "out" / "vault" / "tessorin.db").string(); }

int scan_once(const fs::path& tree, const fs::path& data) {
  state::AppState app(data, db_path_for(data), "python3");
  bench::Meter meter;
  auto list = sidecar::scan_import_paths_for_case({tree.string()}, db_path_for(data), "c1", app);
  const bench::Cost cost = meter.elapsed();
  util::OrderedJson all = util::OrderedJson::array();
  for (const auto& c : list) all.push_back(c.to_json());
  std::printf("%.6f %.6f %zu %s\n", cost.wall, cost.cpu, list.size(),
              util::sha256_hex(all.dump()).substr(0, 16).c_str());
  return 0;
}

bench::Cost run_shell(const std::string& script, const fs::path& dir) {
  proc_util::Command cmd("/bin/sh");
  cmd.arg("-c").arg(script).arg("sh").arg(dir.string());
  bench::Meter meter;
  auto child = proc_util::spawn(cmd);
  auto out = child ? proc_util::collect(*child, {}) : std::unexpected(child.error());
  const bench::Cost cost = meter.elapsed();
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "bench: reference failed\n");
    std::exit(1);
  }
  return cost;
}

struct ScanRun {
  bench::Cost process;  // the whole process, with its start and the answer's digest
  bench::Cost inside;   // the scan call alone, as the process measured it
  std::size_t count = 0;
  std::string digest;  // of the whole answer, to compare builds
};

// One scan in a fresh process.
ScanRun run_scan(const fs::path& tree, const fs::path& data) {
  proc_util::Command cmd(fs::read_symlink("/proc/self/exe").string());
  cmd.arg("--scan-once").arg(tree.string()).arg(data.string());
  cmd.out = proc_util::Stdio::Pipe;
  bench::Meter meter;
  auto child = proc_util::spawn(cmd);
  auto out = child ? proc_util::collect(*child, {}) : std::unexpected(child.error());
  ScanRun r;
  r.process = meter.elapsed();
  char digest[17] = {};
  if (!out || !out->status.success() ||
      std::sscanf(out->out.c_str(), "%lf %lf %zu %16s", &r.inside.wall, &r.inside.cpu, &r.count, digest) != 4) {
    std::fprintf(stderr, "bench: scan failed\n");
    std::exit(1);
  }
  r.digest = digest;
  return r;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

bench::Cost median(const std::vector<bench::Cost>& runs) {
  std::vector<double> wall, cpu;
  for (const auto& c : runs) {
    wall.push_back(c.wall);
    cpu.push_back(c.cpu);
  }
  return {median(wall), median(cpu)};
}

fs::path prepare_data_root(const fs::path& base) {
  const fs::path data = base / "data";
  if (!fs::exists(db_path_for(data))) {
    fs::create_directories(data / "core");
    fs::copy_file(fs::path(TESSORIN_SOURCE_DIR) / "core" / "schema.sql", data / "core" / "schema.sql",
                  fs::copy_options::overwrite_existing);
    if (auto r = db::ensure_schema(db_path_for(data), data); !r) {
      std::fprintf(stderr, "bench: %s\n", r.error().c_str());
      std::exit(1);
    }
    auto c = db::open_conn(db_path_for(data));
    if (!c || !c->exec("INSERT INTO cases (id, name) VALUES ('c1', 'Bench')")) std::exit(1);
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--scan-once") return scan_once(argv[2], argv[3]);
  fs::path base;
  const bool keep = argc > 1;
  if (keep) {
    base = fs::absolute(argv[1]);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "tessorin-bench-scan-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    base = tmpl;
  }
  const fs::path tree = base / "tree";
  if (!fs::exists(tree)) {
    std::printf("generating %d files in %d folders\n", kFolders * kFilesPerFolder, kFolders);
    make_tree(tree);
  }
  const fs::path data = prepare_data_root(base);
  const std::size_t workers = sidecar::OrderedDigests::default_workers();
  const std::string reference = "find \"$1\" -type f -print0 | xargs -0 -P " + std::to_string(workers) + " -n " +
                                std::to_string(kFilesPerBatch) + " sha256sum >/dev/null";
  std::printf("reference: %s\n", reference.c_str());
  run_shell(reference, tree);  // warms the page cache
  const ScanRun first = run_scan(tree, data);
  std::vector<bench::Cost> scans, inside, refs;
  for (int r = 0; r < kRounds; ++r) {
    refs.push_back(run_shell(reference, tree));
    const ScanRun run = run_scan(tree, data);
    scans.push_back(run.process);
    inside.push_back(run.inside);
    std::printf("round %d: scan %.3f s (processor %.3f s; its whole process %.3f s, %.3f s), find|xargs|sha256sum "
                "%.3f s (processor %.3f s)\n",
                r + 1, run.inside.wall, run.inside.cpu, run.process.wall, run.process.cpu, refs.back().wall,
                refs.back().cpu);
  }
  const bench::Cost s = median(inside), f = median(refs), process = median(scans);
  std::printf("candidates: %zu (answer digest %s), %zu hashing threads\n", first.count, first.digest.c_str(), workers);
  std::printf("scan: %.3f s, processor %.3f s (median of %d)\n", s.wall, s.cpu, kRounds);
  std::printf("  its whole process: %.3f s, processor %.3f s\n", process.wall, process.cpu);
  std::printf("find|xargs -P %zu|sha256sum: %.3f s, processor %.3f s (median of %d)\n", workers, f.wall, f.cpu,
              kRounds);
  bench::print_ratio("scan / find|xargs|sha256sum", s, f, "target <= 1.0");
  if (!keep) fs::remove_all(base);
  return 0;
}
