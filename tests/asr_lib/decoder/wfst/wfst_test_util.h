// Small fixtures of the large-vocabulary search tests: graphs written from OpenFst text form,
// a loaded graph that releases itself, and a producer that serves a fixed table of rows.
#ifndef TOVIK_TESTS_WFST_TEST_UTIL_H
#define TOVIK_TESTS_WFST_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "asr_lib/decoder/wfst/producer.h"
#include "asr_lib/decoder/wfst/sfst.h"
#include "tests/support/test_support.h"
#include "tools/wfst_data.h"

namespace wfst_test {

// The two texts of one call of the large-vocabulary decoder's callback.
struct Texts {
    std::string words, pny;
    bool operator==(const Texts &o) const { return words == o.words && pny == o.pny; }
};
inline std::ostream &operator<<(std::ostream &os, const Texts &t)
{
    return os << "{\"" << t.words << "\", \"" << t.pny << "\"}";
}

// Every call of on_texts, in order.
inline std::vector<Texts> g_texts;

inline int32_t on_texts(void *data, int32_t len)
{
    EXPECT_EQ(len, 2);
    char **t = (char **)data;
    g_texts.push_back({t[0], t[1]});
    return 0;
}

// A fresh directory for files that the dictionary reads. The dictionary takes its form from the
// text after the path's first dot, so the path is relative to the working directory: the tree
// may lie under a directory whose name holds a dot.
inline std::string plain_dir(const std::string &name)
{
    std::string dir = name + std::to_string(getpid());
    EXPECT_EQ(dir.find('.'), std::string::npos) << dir;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

struct GraphFiles {
    std::string sfst, sym;
};

// Writes the graph of an OpenFst text form into dir as name.sfst and name.sym.
inline GraphFiles write_graph(const std::string &dir, const std::string &name,
                              const std::string &fst_text)
{
    wfst_data::Graph g;
    std::string err, sfst, sym;
    int clamped = 0;
    EXPECT_TRUE(wfst_data::parse_fst_text(fst_text, &g, &err)) << err;
    EXPECT_TRUE(wfst_data::build_sfst(g, &sfst, &sym, &err, &clamped)) << err;
    GraphFiles f{dir + "/" + name + ".sfst", dir + "/" + name + ".sym"};
    tovik_test::write_file(f.sfst, sfst);
    tovik_test::write_file(f.sym, sym);
    return f;
}

// An open graph and label table, closed again at the end of the scope.
struct LoadedGraph {
    uint8_t *image = nullptr;
    uint32_t *olabels = nullptr;
    int32_t image_len = 0, olabels_len = 0;
    uint32_t is_mmap = 1;
    int32_t rc = -1;

    LoadedGraph(const GraphFiles &f, uint32_t mmap_mode = 1) : is_mmap(mmap_mode)
    {
        rc = sfst_open(f.sfst.c_str(), f.sym.c_str(), is_mmap, &image, &olabels, &image_len,
                       &olabels_len);
    }
    ~LoadedGraph()
    {
        if (rc == 0)
            sfst_close(is_mmap, image, olabels, image_len, olabels_len);
    }
};

// Serves rows[frame][label] as log-likelihoods; all rows are ready at once.
struct TableProducer {
    producer_t p{};
    std::vector<std::vector<float>> rows;
    int32_t width = 0;

    TableProducer(std::vector<std::vector<float>> r, int32_t w) : rows(std::move(r)), width(w)
    {
        p.LogLikelihood = [](producer_t *self, int32_t f, int32_t i) {
            return ((TableProducer *)self->data)->rows[f][i];
        };
        p.IsLastFrame = [](producer_t *self, int32_t f) {
            return f + 1 == (int32_t)((TableProducer *)self->data)->rows.size();
        };
        p.NumFramesReady = [](producer_t *self) {
            return (int32_t)((TableProducer *)self->data)->rows.size();
        };
        p.NumIndices = [](producer_t *self) { return ((TableProducer *)self->data)->width; };
        p.data = this;
    }
};

} // namespace wfst_test

#endif
