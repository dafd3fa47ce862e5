// Helpers shared by the tests: paths, captured standard output, temporary files.
#ifndef TOVIK_TEST_SUPPORT_H
#define TOVIK_TEST_SUPPORT_H

#include <string>
#include <vector>

namespace tovik_test {

// The repository root and the build tree, as compiled in.
std::string source_dir();
std::string binary_dir();
// A fresh, empty directory under the build tree for one test's files.
std::string temp_dir(const std::string &name);
// Writes bytes to a file; returns the path.
std::string write_file(const std::string &path, const std::string &bytes);
// The whole file, or "" when it cannot be read.
std::string read_file(const std::string &path);

// The engine's parameter record and syllable table as an open with the default model record
// (192, 6, 6, toned syllables) leaves them, without opening anything.
void default_engine_state();

// What a program printed and how it ended: its exit code, or 128 + the signal that ended it.
struct ProgramRun {
    int code = -1;
    std::string out, err;
};
// Runs a program of the build tree (args[0] names it, e.g. "tovik_run") with the further
// arguments and no standard input, and waits for it.
ProgramRun run_program(const std::vector<std::string> &args);

// Captures everything printed on standard output (C stdio and the file descriptor) between
// construction and text().
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string text();

private:
    int saved_fd_ = -1;
    std::string path_;
    bool done_ = false;
    std::string text_;
};

} // namespace tovik_test

#endif
