/*
 * Provides the shared test helpers: paths into the source and build trees, per-test temporary
 * directories, whole-file reading and writing, the engine's default global state, running a built
 * program with its output captured, and redirecting this process's standard output. run_program
 * and StdoutCapture both swap file descriptors and read back files under testtmp/, named by
 * process id so that separate test processes do not collide. A StdoutCapture must be read or
 * destroyed before standard output is used normally again.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "asr_lib/am/am_vocab.h"
#include "asr_lib/asr_param.h"

namespace tovik_test {

std::string source_dir() { return TOVIK_SOURCE_DIR; }
std::string binary_dir() { return TOVIK_BINARY_DIR; }

std::string temp_dir(const std::string &name)
{
    // The process id in the name keeps test programs running at the same time apart; remove_all
    // clears leftovers from an earlier run.
    std::string dir = binary_dir() + "/testtmp/" + name + "." + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    // Returns the path as given, so the call can sit inside one that opens the file.
    return path;
}

void default_engine_state()
{
    asr_args_t a = {"m", 192, 6, 6, 2, 1};
    // cal_asr_param derives the parameter record from these arguments; the vocabulary count and
    // table are set afterwards to the toned-syllable ones.
    cal_asr_param(&a);
    asrp.vocab_cnt = AM_PNYTONE_VOCAB_CNT;
    am_vocab = am_pnytone_vocab;
    ts_asr_dbg_flag = 0;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A file's bytes, the file then removed.
static std::string take_file(const std::string &path)
{
    std::string bytes = read_file(path);
    std::filesystem::remove(path);
    return bytes;
}

ProgramRun run_program(const std::vector<std::string> &args)
{
    ProgramRun r;
    // With no program named, the result keeps code -1 and empty output.
    if (args.empty())
        return r;
    const std::string base = binary_dir() + "/testtmp/run." + std::to_string(getpid());
    std::filesystem::create_directories(binary_dir() + "/testtmp");
    const std::string out = base + ".out", err = base + ".err";
    const std::string prog = binary_dir() + "/" + args[0];
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // Only the program to execute is taken from the build tree; the rest of argv points into args,
    // which outlives the call.
    argv[0] = const_cast<char *>(prog.c_str());
    argv.push_back(nullptr);
    // Flushing before fork keeps buffered text from being written twice, once by each process.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        int e = open(err.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        dup2(in, STDIN_FILENO);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        execv(prog.c_str(), argv.data());
        // Reached only when execv fails; _exit leaves the copied stdio buffers and exit handlers
        // alone, and the run reports 127.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return r;
    // A program killed by a signal reports 128 plus that signal, for example 139 for signal 11.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = take_file(out);
    r.err = take_file(err);
    return r;
}

StdoutCapture::StdoutCapture()
{
    // Flushes first, so that text printed before the capture still goes to the real standard
    // output.
    fflush(stdout);
    // The object's address makes the name unique among captures in one process.
    path_ = binary_dir() + "/testtmp/stdout." + std::to_string(getpid()) + "." +
            std::to_string((long)this);
    std::filesystem::create_directories(binary_dir() + "/testtmp");
    int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    saved_fd_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    // Descriptor 1 now holds the file, so the descriptor from open is no longer needed.
    close(fd);
}

std::string StdoutCapture::text()
{
    // Only the first call restores standard output and reads the file; later calls return the
    // stored text.
    if (!done_) {
        fflush(stdout);
        dup2(saved_fd_, STDOUT_FILENO);
        close(saved_fd_);
        saved_fd_ = -1;
        std::ifstream f(path_, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        text_ = ss.str();
        std::filesystem::remove(path_);
        done_ = true;
    }
    return text_;
}

// Restores standard output even when text() was never called.
StdoutCapture::~StdoutCapture() { text(); }

} // namespace tovik_test
