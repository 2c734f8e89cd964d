// Runs one command many times in a tight loop and prints the mean wall time
// of a run and the largest peak resident set size any run reached:
//
//   envfill_bench_runner RUNS INPUT OUTPUT PROGRAM [ARGUMENT...]
//
// Standard input comes from INPUT and standard output goes to OUTPUT,
// truncated before every run and outside the timed part; standard error is
// discarded. Prints "SECONDS_PER_RUN PEAK_RSS_KIB" on one line, and fails if
// any run fails.
//
// The child is started with fork, not vfork or posix_spawn: the kernel
// counts the memory of the process image an exec replaces in the peak RSS,
// and with a shared address space that would be this runner's (or, from a
// script, the interpreter's) instead of the child's. This program stays
// small so that its own pages never exceed what it measures.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double now_seconds()
{
    timespec clock;
    clock_gettime(CLOCK_MONOTONIC, &clock);
    return static_cast<double>(clock.tv_sec) + static_cast<double>(clock.tv_nsec) * 1e-9;
}

int open_or_die(const char *path, int flags)
{
    int descriptor = open(path, flags, 0644);
    if (descriptor == -1) {
        std::perror(path);
        std::exit(2);
    }
    return descriptor;
}

// Runs the command once; its wall time goes to `seconds`, its peak RSS (KiB)
// to `peak_kib`. False if it could not start or did not exit with status 0.
bool run_once(char **command, const char *input_path, const char *output_path, double &seconds, long &peak_kib)
{
    int input = open_or_die(input_path, O_RDONLY);
    int output = open_or_die(output_path, O_WRONLY | O_CREAT | O_TRUNC);
    int discard = open_or_die("/dev/null", O_WRONLY);
    double start = now_seconds();
    pid_t child = fork();
    if (child == 0) {
        dup2(input, 0);
        dup2(output, 1);
        dup2(discard, 2);
        execv(command[0], command);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    pid_t waited;
    do
        waited = child > 0 ? wait4(child, &status, 0, &usage) : -1;
    while (waited == -1 && errno == EINTR);
    seconds = now_seconds() - start;
    peak_kib = usage.ru_maxrss;
    close(input);
    close(output);
    close(discard);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s RUNS INPUT OUTPUT PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    long runs = std::strtol(argv[1], nullptr, 10);
    if (runs < 1)
        runs = 1;
    double total = 0;
    long peak = 0;
    for (long run = 0; run < runs; ++run) {
        double seconds = 0;
        long peak_kib = 0;
        if (!run_once(argv + 4, argv[2], argv[3], seconds, peak_kib)) {
            std::fprintf(stderr, "%s: run %ld failed\n", argv[4], run + 1);
            return 1;
        }
        total += seconds;
        if (peak_kib > peak)
            peak = peak_kib;
    }
    std::printf("%.9f %ld\n", total / static_cast<double>(runs), peak);
    return 0;
}
