#include "platform/fft/fft_real.h"

#include <fftw3.h>

#include <stdlib.h>

namespace {

// One plan for the life of the process: planning costs far more than a 512-point transform.
// FFTW_ESTIMATE keeps the plan (and so the rounding of every result) the same from run to run,
// which a measured plan would not.
struct Plan {
    float *in = nullptr;
    fftwf_complex *out = nullptr;
    fftwf_plan plan = nullptr;

    Plan()
    {
        in = fftwf_alloc_real(FFT_REAL_POINTS);
        out = fftwf_alloc_complex(FFT_REAL_BINS);
        if (in && out)
            plan = fftwf_plan_dft_r2c_1d(FFT_REAL_POINTS, in, out, FFTW_ESTIMATE);
        if (!plan)
            abort(); // out of memory at the first frame: nothing sensible to fall back on
    }
};

Plan &the_plan()
{
    static Plan p;
    return p;
}

} // namespace

void fft_real512(float *a)
{
    Plan &p = the_plan();
    for (int i = 0; i < FFT_REAL_POINTS; i++)
        p.in[i] = a[2 * i];
    fftwf_execute(p.plan);
    for (int k = 0; k < FFT_REAL_BINS; k++) {
        a[2 * k] = p.out[k][0];
        a[2 * k + 1] = p.out[k][1];
    }
}
