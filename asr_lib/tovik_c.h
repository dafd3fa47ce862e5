/* Linkage helpers shared by every engine header: the engine is C++ inside, but everything it
 * exports has C linkage and plain names, so C programs and the Python module can link it. */
#ifndef TOVIK_C_H
#define TOVIK_C_H

#ifdef __cplusplus
#define TOVIK_BEGIN_C extern "C" {
#define TOVIK_END_C }
#else
#define TOVIK_BEGIN_C
#define TOVIK_END_C
#endif

#define TOVIK_API __attribute__((visibility("default")))

#endif
