/*
 * Standard output is redirected at most once per process. Scratch files all live in one temporary
 * directory, created on the first scratch_file call and deleted at exit, and each call overwrites
 * any earlier file of the same name. cut_at_nul only computes pointers into the caller's buffer
 * and copies nothing.
 */
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace tovik_fuzz {

namespace {

std::string &scratch_dir()
{
    // Empty until the first scratch_file call; empty means the directory does not exist yet.
    static std::string dir;
    return dir;
}

void remove_scratch_dir()
{
    std::error_code ec;
    // The error_code overload reports failures instead of throwing, so a failed removal at exit
    // cannot terminate the process.
    std::filesystem::remove_all(scratch_dir(), ec);
}

} // namespace

void quiet_stdout()
{
    static bool done = false;
    if (done)
        return;
    // Set before the variable is read, so the environment is checked only on the first call.
    done = true;
    const char *verbose = std::getenv("TOVIK_FUZZ_VERBOSE");
    if (verbose && std::strcmp(verbose, "1") == 0)
        return;
    // Flushing first sends already buffered text to the real output instead of to /dev/null.
    std::fflush(stdout);
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

std::string scratch_file(const std::string &name, const uint8_t *data, size_t size)
{
    std::string &dir = scratch_dir();
    if (dir.empty()) {
        // Memory-backed when the machine has it: a file is written for every input.
        const char *tmp = std::getenv("TMPDIR");
        // The order is a non-empty TMPDIR, then /dev/shm if it is writable, then /tmp.
        std::string base = tmp && *tmp ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/tovik-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = tmpl;
        std::atexit(remove_scratch_dir);
    }
    const std::string path = dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    // fclose is checked because buffered write errors can first show up there.
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
    return path;
}

Cut cut_at_nul(const uint8_t *data, size_t size)
{
    const void *nul = size ? std::memchr(data, 0, size) : nullptr;
    if (!nul)
        return {data, size, data + size, 0};
    const size_t n = static_cast<const uint8_t *>(nul) - data;
    // For "ab\0cd" (size 5), the NUL is at 2, giving head "ab" (2 bytes) and tail "cd" (2 bytes)
    // starting at data+3.
    return {data, n, data + n + 1, size - n - 1};
}

} // namespace tovik_fuzz
