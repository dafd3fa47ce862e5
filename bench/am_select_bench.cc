// Cost of turning one block of model output into candidate frames: the partial sort of every
// valid row and the softmax of its ten best.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "asr_lib/am/am_sort.h"

namespace {

void BM_SelectBlock(benchmark::State &state)
{
    const int32_t rows = 12, cols = (int32_t)state.range(0);
    std::vector<int8_t> scores((size_t)rows * cols), work(scores.size());
    srand(1);
    for (auto &v : scores)
        v = (int8_t)(rand() % 256 - 128);
    std::vector<pnyp_t> frames((size_t)rows * AM_TOPK);
    for (auto _ : state) {
        // The rows are sorted in place, so each round starts from a fresh copy (included).
        memcpy(work.data(), scores.data(), scores.size());
        _post_sort_int8(work.data(), rows, cols, frames.data());
        benchmark::DoNotOptimize(frames.data());
    }
    state.SetLabel("12 rows, copy of the rows included");
}
BENCHMARK(BM_SelectBlock)->Arg(408)->Arg(1250);

} // namespace

BENCHMARK_MAIN();
