// Where the ncnn-format conformance corpus is: $TOVIK_NN_CASES when set, else the shared folder
// beside the repository (a worktree one level deeper finds it one level further up). Header
// only, so the benchmarks can use it without the test-support library.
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
    const std::string src = TOVIK_SOURCE_DIR;
    for (const char *up : {"/../shared/ncnn-conformance", "/../../shared/ncnn-conformance"})
        if (std::filesystem::exists(src + up + std::string("/index.json")))
            return src + up;
    return src + "/../shared/ncnn-conformance";
}

} // namespace tovik_test

#endif
