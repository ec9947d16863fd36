// Saved connections created one at a time: how long each create takes (connections.json
// written, fsync and rename included) once the service holds N connections, against the first
// ones of an empty service, and against the bare write of a file of that size.
//
//   connection_saves [N ...]          default: 1000 10000
//
// For each N, in QV_BENCH_RUNS interleaved runs (default 3): N connections created one by one
// when N <= QV_BENCH_ONE_BY_ONE (default 1000), else N - 10 stored in one save and then ten
// created; the ratio compares the last ten creates with the first ten of the same run. Beside
// it: the time paths::atomic_write_file takes for the file's final size alone.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "services/connections/connection_service.hpp"
#include "utils/encryption.hpp"
#include "utils/paths.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvanta::models::ConnectionConfig;

ConnectionConfig config(std::size_t i) {
  ConnectionConfig c;
  c.id = fmt::format("bench-{:05}", i);
  c.name = fmt::format("connection {}", i);
  c.host = "127.0.0.1";
  c.port = 8086;
  c.username = "reader";
  c.password = fmt::format("pw-{}", i);
  return c;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Run {
  double first_ms;  // median of the first ten creates
  double last_ms;   // median of the last ten
  double write_ms;  // the bare write of the final file
  std::uintmax_t file_bytes;
};

Run run(std::size_t n, std::size_t one_by_one, const fs::path& dir,
        const std::shared_ptr<quorvanta::utils::EncryptionService>& cipher) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "connections.json";
  quorvanta::services::ConnectionService service(cipher, file);
  std::vector<double> times;
  auto create = [&](std::size_t i) {
    const auto t0 = Clock::now();
    service.store_connection_config(config(i));
    times.push_back(ms_since(t0));
  };
  for (std::size_t i = 0; i < 10; ++i) create(i);
  const std::vector<double> first(times.begin(), times.end());
  times.clear();
  if (n <= one_by_one) {
    for (std::size_t i = 10; i < n; ++i) create(i);
  } else {
    // The records between stored in one save, as an import of settings stores them.
    std::vector<ConnectionConfig> all;
    all.reserve(n - 10);
    for (std::size_t i = 0; i < n - 10; ++i) all.push_back(config(i));
    service.replace_all(std::move(all));
    for (std::size_t i = n - 10; i < n; ++i) create(i);
  }
  const std::vector<double> last(times.end() - 10, times.end());

  // The file's bytes written alone, the same way, five times.
  const std::string bytes = [&] {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    std::string out(fs::file_size(file), '\0');
    if (f) {
      const std::size_t got = std::fread(out.data(), 1, out.size(), f);
      out.resize(got);
      std::fclose(f);
    }
    return out;
  }();
  std::vector<double> writes;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    quorvanta::paths::atomic_write_file(dir / "copy.json", bytes, 0600);
    writes.push_back(ms_since(t0));
  }
  return {median(first), median(last), median(writes), bytes.size()};
}

// The system's one-minute load average.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 10000};
  const char* runs_text = std::getenv("QV_BENCH_RUNS");
  const int runs = std::max(1, runs_text && *runs_text ? std::atoi(runs_text) : 3);
  const char* one_text = std::getenv("QV_BENCH_ONE_BY_ONE");
  const std::size_t one_by_one =
      one_text && *one_text ? std::strtoull(one_text, nullptr, 10) : 1000;

  const auto cipher = std::make_shared<quorvanta::utils::EncryptionService>(
      quorvanta::utils::EncryptionService::create("0123456789abcdefghijklmnopqrstuv"));
  char pattern[] = "/tmp/qv-bench-connections-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;

  std::vector<std::vector<Run>> results(sizes.size());
  const double load_before = load_average();
  for (int r = 0; r < runs; ++r)
    for (std::size_t s = 0; s < sizes.size(); ++s)
      results[s].push_back(run(sizes[s], one_by_one, root / "run", cipher));
  fs::remove_all(root);

  const double load_after = load_average();
  std::printf(
      "%d runs per size, sizes interleaved; times are medians of ten creates; load "
      "average %.1f before, %.1f after\n",
      runs, load_before, load_after);
  std::printf("%8s %10s %12s %12s %14s %14s %12s\n", "saved", "file KiB", "first ten ms",
              "last ten ms", "last / first", "write alone ms", "last - write");
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    std::vector<double> first, last, ratio, write, beyond;
    for (const auto& x : results[s]) {
      first.push_back(x.first_ms);
      last.push_back(x.last_ms);
      ratio.push_back(x.last_ms / x.first_ms);
      write.push_back(x.write_ms);
      beyond.push_back(x.last_ms - x.write_ms);
    }
    std::printf("%8zu %10.0f %12.2f %12.2f %14.2f %14.2f %12.2f\n", sizes[s],
                results[s].back().file_bytes / 1024.0, median(first), median(last), median(ratio),
                median(write), median(beyond));
    std::printf("         ratios per run:");
    for (double v : ratio) std::printf(" %.2f", v);
    std::printf("%s\n", sizes[s] > one_by_one ? " (all but the last ten stored in one save)" : "");
  }
  return 0;
}
