// Writes the large-vocabulary decoder's data files:
//   wfst_mkdata sfst GRAPH.txt OUT.sfst OUT.sym   graph in OpenFst text form, numeric labels
//                                                 (fstprint --numeric=true)
//   wfst_mkdata dict TABLE.txt OUT.bin            text table to binary "DICT" form
//   wfst_mkdata syms TABLE.syms OUT.txt           OpenFst symbol table to a text table
#include <stdio.h>

#include <fstream>
#include <sstream>

#include "tools/wfst_data.h"

// Reads the whole file as raw bytes into out; returns false only when the file cannot be opened.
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
    // Opening in binary mode truncates any existing file, and a failed open leaves the stream
    // failed, so the check after write also catches an open failure.
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    return (bool)f;
}

// Returns 0 on success and 1 on failure, so callers can chain writes with || and stop at the first
// one that fails.
static int write_or_say(const char *path, const std::string &bytes)
{
    if (write_all(path, bytes))
        return 0;
    fprintf(stderr, "cannot write %s\n", path);
    return 1;
}

static int make_graph(const char *in_path, const std::string &in, const char *sfst_path,
                      const char *sym_path)
{
    // Parsing and building share one err string, so a failure in either stage is reported with the
    // same message format.
    wfst_data::Graph g;
    std::string err, sfst, sym;
    std::vector<std::string> warnings;
    int clamped = 0;
    if (!wfst_data::parse_fst_text(in, &g, &err, &warnings) ||
        !wfst_data::build_sfst(g, &sfst, &sym, &err, &clamped)) {
        fprintf(stderr, "%s: %s\n", in_path, err.c_str());
        return 1;
    }
    // Warnings and the clamp count are printed only when both parsing and building succeed.
    for (const std::string &w : warnings)
        fprintf(stderr, "%s: warning: %s\n", in_path, w.c_str());
    if (clamped)
        fprintf(stderr, "%s: %d weights above 7.96875 clamped\n", in_path, clamped);
    // If the .sfst write fails, short-circuiting skips writing the .sym file.
    if (write_or_say(sfst_path, sfst) || write_or_say(sym_path, sym))
        return 1;
    // The arc count is the .sym output size divided by 4; for example, 400 bytes reports 100 arcs.
    fprintf(stderr, "%s: %u states, %zu arcs\n", sfst_path, g.num_states, sym.size() / 4);
    return 0;
}

static int make_table(const char *in_path, const std::string &in, const char *out_path)
{
    std::vector<std::string> entries;
    std::string err;
    if (!wfst_data::parse_symbol_table(in, &entries, &err)) {
        fprintf(stderr, "%s: %s\n", in_path, err.c_str());
        return 1;
    }
    return write_or_say(out_path, wfst_data::build_dict_text(entries));
}

int main(int argc, char **argv)
{
    // An empty mode matches none of the modes, so running with no arguments falls through to the
    // usage message.
    std::string mode = argc > 1 ? argv[1] : "";
    // Argument count errors exit with 2, while read, parse and write errors exit with 1.
    if (!(mode == "sfst" && argc == 5) && !((mode == "dict" || mode == "syms") && argc == 4)) {
        fprintf(stderr,
                "usage: %s sfst GRAPH.txt OUT.sfst OUT.sym   (fstprint --numeric=true output)\n"
                "       %s dict TABLE.txt OUT.bin\n"
                "       %s syms TABLE.syms OUT.txt          (OpenFst symbol table)\n",
                argv[0], argv[0], argv[0]);
        return 2;
    }
    std::string in;
    if (!read_all(argv[2], &in)) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    if (mode == "sfst")
        return make_graph(argv[2], in, argv[3], argv[4]);
    if (mode == "syms")
        return make_table(argv[2], in, argv[3]);
    // Only dict mode reaches this line; parse_dict_text reports no error, so no parse failure can
    // be printed here.
    return write_or_say(argv[3], wfst_data::build_dict(wfst_data::parse_dict_text(in)));
}
