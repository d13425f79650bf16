// Cost of one log line (open, append, close under the log lock), alone and
// with several threads logging at once, and of the pieces around it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/log.h"
#include "platform/guid.h"
#include "platform/ptime.h"

namespace {

std::string LogDirectory() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelto-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    logging::InitLogIn(pattern);
    return pattern;
  }();
  return dir;
}

void BM_LogLine(benchmark::State& state) {
  LogDirectory();
  for (auto _ : state) LogLine("[%s] Call from %s accepted", "ip$127.0.0.1:40000/1", "1001");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_TimeStamp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PTime().AsString("dd-MM-yyyy hh:mm:ss"));
}
BENCHMARK(BM_TimeStamp);

void BM_NewCallId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::Guid::New().AsString());
}
BENCHMARK(BM_NewCallId);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(LogDirectory());
  return 0;
}
