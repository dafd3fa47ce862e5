// Where the ncnn-format conformance corpus is: $TOVIK_NN_CASES when set, else the copy the
// repository carries. Header only, so the benchmarks can use it without the test-support
// library.
#ifndef TOVIK_TEST_NN_CORPUS_H
#define TOVIK_TEST_NN_CORPUS_H

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tovik_test {

inline std::string nn_corpus_dir()
{
    const char *env = std::getenv("TOVIK_NN_CASES");
    if (env && *env)
        return env;
    return std::string(TOVIK_SOURCE_DIR) + "/tests/data/ncnn-conformance";
}

} // namespace tovik_test

#endif
