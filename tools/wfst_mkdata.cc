// Writes the large-vocabulary decoder's data files:
//   wfst_mkdata sfst GRAPH.txt OUT.sfst OUT.sym   transducer in OpenFst text form (fstprint)
//   wfst_mkdata dict TABLE.txt OUT.bin            text dictionary to binary "DICT" form
#include <stdio.h>

#include <fstream>
#include <sstream>

#include "tools/wfst_data.h"

static bool read_all(const char *path, std::string *out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return true;
}

static bool write_all(const char *path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    return (bool)f;
}

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    std::string in;
    if ((mode == "sfst" && argc == 5) || (mode == "dict" && argc == 4)) {
        if (!read_all(argv[2], &in)) {
            fprintf(stderr, "cannot read %s\n", argv[2]);
            return 1;
        }
    } else {
        fprintf(stderr, "usage: %s sfst GRAPH.txt OUT.sfst OUT.sym\n"
                        "       %s dict TABLE.txt OUT.bin\n", argv[0], argv[0]);
        return 2;
    }
    if (mode == "dict") {
        if (!write_all(argv[3], wfst_data::build_dict(wfst_data::parse_dict_text(in)))) {
            fprintf(stderr, "cannot write %s\n", argv[3]);
            return 1;
        }
        return 0;
    }
    wfst_data::Graph g;
    std::string err, sfst, sym;
    int clamped = 0;
    if (!wfst_data::parse_fst_text(in, &g, &err) ||
        !wfst_data::build_sfst(g, &sfst, &sym, &err, &clamped)) {
        fprintf(stderr, "%s: %s\n", argv[2], err.c_str());
        return 1;
    }
    if (clamped)
        fprintf(stderr, "%s: %d weights above 7.96875 clamped\n", argv[2], clamped);
    if (!write_all(argv[3], sfst) || !write_all(argv[4], sym)) {
        fprintf(stderr, "cannot write %s or %s\n", argv[3], argv[4]);
        return 1;
    }
    fprintf(stderr, "%s: %u states, %zu arcs\n", argv[3], g.num_states, sym.size() / 4);
    return 0;
}
