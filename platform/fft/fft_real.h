/* The 512-point transform of one analysis frame, over FFTW's single-precision real transform.
 *
 * The frame sits in the real parts of an interleaved complex buffer because that is how the
 * mel pipeline lays it out; the imaginary parts are ignored, since the frame is real. Only the
 * non-negative half of the spectrum is produced: the power of a real signal is symmetric. */
#ifndef TOVIK_PLATFORM_FFT_REAL_H
#define TOVIK_PLATFORM_FFT_REAL_H

#ifdef __cplusplus
extern "C" {
#endif

enum { FFT_REAL_POINTS = 512, FFT_REAL_BINS = FFT_REAL_POINTS / 2 + 1 };

/* a: at least 2 * FFT_REAL_BINS floats; point i of the frame at a[2 i] for i < 512 (a[2 i + 1]
 * is not read). On return a[2 k] and a[2 k + 1] hold the real and imaginary part of the
 * unnormalised X[k] = sum_j x[j] e^(-2 pi i j k / 512), k = 0 .. 256; the rest of a is left
 * alone. Plans once, on the first call; not re-entrant. */
void fft_real512(float *a);

#ifdef __cplusplus
}
#endif

#endif
