/* Model runner: the acoustic model on the NPU runtime. One model per process, kept in
 * file-scope state between a load and the matching unload. */
#include "asr_lib/am/am_model.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "asr_lib/asr_param.h"
#include "platform/awnn/awnn.h"

#define AM_MEL_BINS ASR_MEL_BINS
#define AM_TEST_FRAMES 512
/* ".param" and the terminating NUL must fit the path buffers. */
#define AM_NAME_MAX (AM_PATH_LEN - 7)

static int8_t *l_in_buf;
static int8_t *l_out_buf;
static char l_param_path[AM_PATH_LEN];
static char l_model_path[AM_PATH_LEN];
static AWNNConfig l_awnn_config;
static AWNNSessionConfig l_sess_config;
static AWNNInstance *l_awnn_instance;

/* A synthetic mel window for am_infer_test: smooth ridges over time and frequency that cover
 * the whole byte range, including the top bytes that saturate. */
static uint8_t am_test_data[AM_TEST_FRAMES * AM_MEL_BINS];
static bool l_test_data_ready;

static void make_test_data(void)
{
    for (int t = 0; t < AM_TEST_FRAMES; t++)
        for (int b = 0; b < AM_MEL_BINS; b++) {
            double v = 128.0 + 127.0 * sin(t * 0.07 + b * 0.19) * cos(b * 0.05 - t * 0.011);
            am_test_data[t * AM_MEL_BINS + b] = (uint8_t)lround(v);
        }
    l_test_data_ready = true;
}

static void _am_deinit_model(void)
{
    if (l_awnn_instance) {
        l_awnn_instance->destroy();
        delete l_awnn_instance;
        l_awnn_instance = NULL;
    }
    free(l_in_buf);
    l_in_buf = NULL;
    free(l_out_buf);
    l_out_buf = NULL;
    AWNNDeinit();
}

static int32_t _am_init_model(const char *model_name, int32_t *out_type)
{
    if (!model_name || strlen(model_name) > AM_NAME_MAX) {
        printf("model name too long (at most %d characters)\n", AM_NAME_MAX);
        return -1;
    }
    if (asrp.model_in_len <= 0) {
        printf("model_in_len %d is not a frame count\n", (int)asrp.model_in_len);
        return -1;
    }
    /* A second load without an unload must not leak the first network. */
    if (l_awnn_instance || l_in_buf || l_out_buf)
        _am_deinit_model();

    struct timespec t0 = utils_now();
    AWNNInit();
    utils_time_line("AWNNInit", &t0);

    const size_t in_size = (size_t)asrp.model_in_len * AM_MEL_BINS;
    l_in_buf = (int8_t *)malloc(in_size);
    l_out_buf = (int8_t *)malloc(AM_OUT_BUF_SIZE);
    if (!l_in_buf || !l_out_buf) {
        free(l_in_buf);
        l_in_buf = NULL;
        free(l_out_buf);
        l_out_buf = NULL;
        AWNNDeinit();
        return -1;
    }
    if (out_type)
        *out_type = 1;

    snprintf(l_param_path, sizeof l_param_path, "%s.param", model_name);
    snprintf(l_model_path, sizeof l_model_path, "%s.bin", model_name);
    l_awnn_config = AWNNConfig();
    l_awnn_config.loadFromBuffer = false;
    l_awnn_config.paramPath = l_param_path;
    l_awnn_config.modelPath = l_model_path;

    AWNNTensorDesc in_desc;
    in_desc.layout = LAYOUT_HWC;
    in_desc.dataType = DATA_TYPE_INT8;
    in_desc.dims.h = asrp.model_in_len;
    in_desc.dims.w = AM_MEL_BINS;
    in_desc.dims.c = 1;
    in_desc.data = l_in_buf;
    in_desc.size = in_size;
    in_desc.scale = 1.0f;
    AWNNTensorDesc out_desc;
    out_desc.layout = LAYOUT_HWC;
    out_desc.dataType = DATA_TYPE_INT8;
    out_desc.data = l_out_buf;
    out_desc.capacity = AM_OUT_BUF_SIZE;

    l_sess_config = AWNNSessionConfig();
    l_sess_config.forwardType = AWNN_FORWARD_AUTO;
    l_sess_config.inputNames = {"the_inputs_blob"};
    l_sess_config.outputNames = {"FC_bn_blob"};
    l_sess_config.inputTensors = {in_desc};
    l_sess_config.outputTensors = {out_desc};
    utils_time_line("sessConfig", &t0);

    l_awnn_instance = new AWNNInstance();
    int rc = l_awnn_instance->create(l_awnn_config);
    utils_time_line("AWNNInstance", &t0);
    if (rc != 0) {
        _am_deinit_model();
        return -1;
    }
    return 0;
}

static int32_t _am_infer_model(const uint8_t *mel, int8_t **out, uint32_t *len)
{
    if (!l_awnn_instance || !mel)
        return -2;
    const size_t n = (size_t)asrp.model_in_len * AM_MEL_BINS;
    if (l_sess_config.inputTensors.size() != 1 || l_sess_config.inputTensors[0].size != n)
        return -2; /* model_in_len changed since the load */
    /* floor(m * 130 / 255); the top bytes 252..255 would give 128, which int8 cannot hold:
     * they saturate at 127 so that the loudest input stays the largest. m * 130 fits 16 bits,
     * where the division by a constant becomes a vector multiply; a table lookup per byte
     * does not vectorize. */
    int8_t *dst = l_in_buf;
    for (size_t i = 0; i < n; i++) {
        const unsigned q = (uint16_t)(mel[i] * 130u) / 255u;
        dst[i] = (int8_t)(q > 127 ? 127 : q);
    }
    if (l_awnn_instance->inference(l_sess_config) != 0)
        return -2;
    const AWNNTensorDesc &o = l_sess_config.outputTensors[0];
    if (out)
        *out = (int8_t *)o.data;
    if (len)
        *len = (uint32_t)o.size;
    return 0;
}

static int32_t _am_infer_clean(void) { return 0; }

int32_t am_init_model(const char *model_name, int32_t *out_type)
{
    return _am_init_model(model_name, out_type);
}

void am_deinit_model(void) { _am_deinit_model(); }

int32_t am_infer_model(const uint8_t *mel, int8_t **out, uint32_t *len)
{
    return _am_infer_model(mel, out, len);
}

int32_t am_infer_clean(void) { return _am_infer_clean(); }

void am_infer_test(void)
{
    if (!l_test_data_ready)
        make_test_data();
    if (asrp.model_in_len > AM_TEST_FRAMES) {
        printf("am_infer_test: the test window has %d frames, the model needs %d\n",
               AM_TEST_FRAMES, (int)asrp.model_in_len);
    } else {
        int8_t *out = NULL;
        uint32_t len = 0;
        struct timespec t0 = utils_now();
        int32_t rc = am_infer_model(am_test_data, &out, &len);
        utils_time_line("AM Model", &t0);
        if (rc != 0)
            printf("am_infer_test: inference failed (%d)\n", (int)rc);
        else
            printf("size=%d, refer to %d\n", (int)len, (int)(asrp.out_frames * asrp.vocab_cnt));
    }
    uint8_t scratch[AM_TEST_FRAMES];
    memset(scratch, 0xFF, sizeof scratch);
    (void)scratch;
    asrp.vocab_cnt = 1250;
    sleep(1);
    am_deinit_model();
}
