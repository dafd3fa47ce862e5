/* The legacy automatic gain control of webrtc-audio-processing 0.3. The library exports these
 * functions but does not install their header, so the engine declares the few it calls. */
#ifndef TOVIK_PLATFORM_WEBRTC_AGC_H
#define TOVIK_PLATFORM_WEBRTC_AGC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Library modes; the engine uses adaptive digital only. */
enum {
    kAgcModeUnchanged = 0,
    kAgcModeAdaptiveAnalog = 1,
    kAgcModeAdaptiveDigital = 2,
    kAgcModeFixedDigital = 3
};

/* Passed by value, so the layout must match the library's exactly. */
typedef struct {
    int16_t targetLevelDbfs;   /* 0 .. 31, dB below full scale */
    int16_t compressionGaindB; /* fixed gain, dB */
    uint8_t limiterEnable;
} WebRtcAgcConfig;

void *WebRtcAgc_Create(void);
void WebRtcAgc_Free(void *agcInst);
int WebRtcAgc_Init(void *agcInst, int32_t minLevel, int32_t maxLevel, int16_t agcMode,
                   uint32_t fs);
int WebRtcAgc_set_config(void *agcInst, WebRtcAgcConfig config);
int WebRtcAgc_Process(void *agcInst, const int16_t *const *inNear, size_t num_bands,
                      size_t samples, int16_t *const *out, int32_t inMicLevel,
                      int32_t *outMicLevel, int16_t echo, uint8_t *saturationWarning);

#ifdef __cplusplus
}
#endif

#endif
