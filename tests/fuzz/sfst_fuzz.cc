// The SFST graph reader in both load modes with its output-label table, and a short search
// over whatever loads. Input: one flag byte (bit 0: map the graph instead of reading it), a
// little-endian u32 graph length, the graph bytes, then the label table's bytes.
#include <cstdint>
#include <cstring>

#include "asr_lib/decoder/wfst/search.h"
#include "asr_lib/decoder/wfst/sfst.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int32_t kFrames = 6;
constexpr int32_t kWidth = 4096; // every input label below the final marker has a score

float log_likelihood(producer_t *, int32_t frame, int32_t index)
{
    return -(float)((frame * 131 + index * 7) % 17) / 4.f;
}
bool is_last_frame(producer_t *, int32_t frame) { return frame == kFrames - 1; }
int32_t frames_ready(producer_t *) { return kFrames; }
int32_t num_indices(producer_t *) { return kWidth; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tovik_fuzz::quiet_stdout();
    if (size < 5)
        return 0;
    const uint32_t is_mmap = data[0] & 1;
    uint32_t glen;
    std::memcpy(&glen, data + 1, 4);
    data += 5, size -= 5;
    if (glen > size)
        glen = (uint32_t)size;
    const std::string graph = tovik_fuzz::scratch_file("graph", data, glen);
    const std::string labels = tovik_fuzz::scratch_file("labels", data + glen, size - glen);

    uint8_t *image = nullptr;
    uint32_t *olabels = nullptr;
    int32_t image_len = 0, olabels_len = 0;
    if (sfst_open(graph.c_str(), labels.c_str(), is_mmap, &image, &olabels, &image_len,
                  &olabels_len) != 0)
        return 0;

    // Every state's arcs and final cost, up to a bound that keeps one run short.
    const uint32_t states = (uint32_t)sfst_get_state_cnt(image);
    for (uint32_t s = 0; s < states && s < 4096; s++) {
        sfst_iter_t it;
        sfst_arc_t arc;
        if (sfst_iter_state_init(image, s, &it) != 0)
            break;
        while (sfst_iter_state(&it, &arc))
            sfst_get_arc_idx(image, arc.data);
        sfst_get_finalcost(image, s);
    }

    producer_t producer = {log_likelihood, is_last_frame, frames_ready, num_indices, nullptr};
    decoder_t *d = decoder_Init(image, olabels, 8.f);
    if (d) {
        decoder_Decode(d, &producer);
        decode_result_t result;
        if (decoder_GetBestPath(d, &result) == 0) {
            sfst_arc_t arc;
            for (uint32_t i = 0; i < result.arc_idx_cnt; i++)
                sfst_get_arc(image, olabels, result.arc_idx[i], &arc);
        }
        decoder_Deinit(d);
    }
    sfst_close(is_mmap, image, olabels, image_len, olabels_len);
    return 0;
}
