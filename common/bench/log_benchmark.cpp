// Cost of one log line: filtered out, to a rotating file, and formatting of text forms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/log.h"
#include "common/text.h"

namespace {

class LogDir {
 public:
  LogDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mps-log-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside tmpl and returns that same buffer, so the path is copied
    // before tmpl goes.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~LogDir() {
    // With an error_code a failed removal is not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path_;
};

void BM_LogFiltered(benchmark::State& state) {
  (void)common::log::Init(common::log::Options{.level = common::log::Level::kInfo});
  int64_t i = 0;
  for (auto _ : state) LOG_DEBUG("[MpCore] CID {:x} packet {}", 0x1234, ++i);
}
BENCHMARK(BM_LogFiltered);

void BM_LogToRotatingFile(benchmark::State& state) {
  LogDir dir;
  (void)common::log::Init(common::log::Options{.file_path = dir.path_ + "/bench.log",
                                               .max_size_bytes = 8ULL << 20,
                                               .max_backups = 2});
  int64_t i = 0;
  for (auto _ : state) LOG_INFO("[MpCore] CID {:x} sent packet {} on path {}", 0x1234abcd, ++i, 3);
  // Adds a lines-per-second rate, one item per logged line.
  state.SetItemsProcessed(state.iterations());
  (void)common::log::Init(common::log::Options{});
}
BENCHMARK(BM_LogToRotatingFile)->Threads(1)->Threads(4);

void BM_FormatDuration(benchmark::State& state) {
  // This is 1 h 2 min 3 s 4 ms 5 us 6 ns, so each of these units has a nonzero part; ns++ then
  // varies the input.
  int64_t ns = 3723004005006;
  for (auto _ : state) benchmark::DoNotOptimize(common::FormatDuration(common::Duration(ns++)));
}
BENCHMARK(BM_FormatDuration);

void BM_FormatFloat(benchmark::State& state) {
  double v = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::FormatFloat(v));
    // Steps through 0.1, 1.47, 2.84 and so on, so the time is averaged over different digits.
    v += 1.37;
  }
}
BENCHMARK(BM_FormatFloat);

}  // namespace

BENCHMARK_MAIN();
