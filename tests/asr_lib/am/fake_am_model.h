// A scripted stand-in for the model runner, for tests of the stages above it. Include it in
// exactly one source of a test executable: its definitions then take the place of the real
// runner's, which the linker no longer needs to pull from the engine library.
#ifndef TOVIK_TEST_FAKE_AM_MODEL_H
#define TOVIK_TEST_FAKE_AM_MODEL_H

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "asr_lib/am/am_model.h"
#include "asr_lib/asr_param.h"

namespace fake_am {
inline int32_t init_result = 0;
inline int32_t infer_result = 0;
inline int loads = 0, unloads = 0, infers = 0;
// The output size an inference reports; -1: what the geometry asks for (out_frames x vocab_cnt).
inline int64_t out_len = -1;
inline std::string last_name;
// Fills the output rows (out_frames x vocab_cnt) for one inference of the given mel window.
inline std::function<void(const uint8_t *mel, int8_t *out)> script;
inline std::vector<int8_t> out_buf;
} // namespace fake_am

extern "C" int32_t am_init_model(const char *model_name, int32_t *out_type)
{
    fake_am::loads++;
    fake_am::last_name = model_name;
    *out_type = 1;
    if (fake_am::init_result == 0)
        fake_am::out_buf.assign(AM_OUT_BUF_SIZE, 0);
    return fake_am::init_result;
}

extern "C" void am_deinit_model(void)
{
    fake_am::unloads++;
}

extern "C" int32_t am_infer_model(const uint8_t *mel, int8_t **out, uint32_t *len)
{
    fake_am::infers++;
    if (fake_am::infer_result != 0)
        return fake_am::infer_result;
    if (fake_am::script)
        fake_am::script(mel, fake_am::out_buf.data());
    else
        memset(fake_am::out_buf.data(), 0, (size_t)asrp.out_frames * asrp.vocab_cnt);
    *out = fake_am::out_buf.data();
    *len = fake_am::out_len >= 0 ? (uint32_t)fake_am::out_len
                                 : (uint32_t)(asrp.out_frames * asrp.vocab_cnt);
    return 0;
}

extern "C" int32_t am_infer_clean(void)
{
    return 0;
}

extern "C" void am_infer_test(void)
{
}

#endif
