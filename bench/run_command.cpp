// Runs one command many times in a tight loop and prints the mean wall time
// of a run and the largest peak resident set size any run reached:
//
//   envfill_bench_runner [--fresh PATH | --restore FROM PATH] RUNS INPUT OUTPUT PROGRAM [ARGUMENT...]
//
// Standard input comes from INPUT and standard output goes to OUTPUT,
// truncated before every run and outside the timed part; an OUTPUT of "|"
// is a new pipe of the system's default size, read to its end by a process
// of this runner that discards what it reads, and the run's time lasts
// until that reader has seen the end. An OUTPUT of "|other" is the same
// pipe with the command held on the first processor this runner may use
// and the reader on the second, as a pipeline's programs run on a machine
// with cores to spare. Standard error is discarded. Before every run,
// outside the timed part, --fresh removes PATH, so that a command that
// names PATH as its output makes a new file each time, and --restore makes
// PATH a copy of FROM, so that a command that rewrites PATH finds the same
// file each time. Prints
// "SECONDS_PER_RUN PEAK_RSS_KIB" on one line, and fails if any run fails.
//
// The child is started with fork, not vfork or posix_spawn: the kernel
// counts the memory of the process image an exec replaces in the peak RSS,
// and with a shared address space that would be this runner's (or, from a
// script, the interpreter's) instead of the child's. This program stays
// small so that its own pages never exceed what it measures.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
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

pid_t wait_for(pid_t child, int &status, rusage *usage)
{
    pid_t waited;
    do
        waited = child > 0 ? wait4(child, &status, 0, usage) : -1;
    while (waited == -1 && errno == EINTR);
    return waited;
}

// The first two processors this process may run on, in `first` and
// `second`; false when it may use only one.
bool two_processors(int &first, int &second)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    first = second = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && second == -1; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            (first == -1 ? first : second) = cpu;
    return second != -1;
}

void hold_on(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

// Writes a copy of `from` to `to`, outside the timed part.
void copy_file(const char *from, const char *to)
{
    int source = open_or_die(from, O_RDONLY);
    int target = open_or_die(to, O_WRONLY | O_CREAT | O_TRUNC);
    static char block[1 << 20];
    ssize_t got;
    while ((got = read(source, block, sizeof block)) > 0)
        if (write(target, block, static_cast<std::size_t>(got)) != got) {
            std::perror(to);
            std::exit(2);
        }
    close(source);
    close(target);
}

// A reader of the pipe's other end, as a program at the end of a pipeline
// would be: reads blocks of 128 KiB until the end and drops them. It runs
// on `cpu` when that is not -1.
pid_t start_pipe_reader(int pipe_ends[2], int cpu)
{
    if (pipe(pipe_ends) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    pid_t reader = fork();
    if (reader == 0) {
        hold_on(cpu);
        close(pipe_ends[1]);
        static char block[128 * 1024];
        ssize_t got;
        do
            got = read(pipe_ends[0], block, sizeof block);
        while (got > 0 || (got == -1 && errno == EINTR));
        _exit(got == 0 ? 0 : 1);
    }
    close(pipe_ends[0]);
    return reader;
}

// Runs the command once; its wall time goes to `seconds`, its peak RSS (KiB)
// to `peak_kib`. False if it could not start or did not exit with status 0.
bool run_once(char **command, const char *input_path, const char *output_path, double &seconds, long &peak_kib)
{
    int input = open_or_die(input_path, O_RDONLY);
    bool other_core = std::strcmp(output_path, "|other") == 0;
    bool to_pipe = other_core || std::strcmp(output_path, "|") == 0;
    int command_cpu = -1;
    int reader_cpu = -1;
    if (other_core && !two_processors(command_cpu, reader_cpu)) {
        std::fprintf(stderr, "|other needs two processors\n");
        std::exit(2);
    }
    int pipe_ends[2] = {-1, -1};
    pid_t reader = -1;
    int output;
    if (to_pipe) {
        reader = start_pipe_reader(pipe_ends, reader_cpu);
        output = pipe_ends[1];
    } else {
        output = open_or_die(output_path, O_WRONLY | O_CREAT | O_TRUNC);
    }
    int discard = open_or_die("/dev/null", O_WRONLY);
    double start = now_seconds();
    pid_t child = fork();
    if (child == 0) {
        hold_on(command_cpu);
        dup2(input, 0);
        dup2(output, 1);
        dup2(discard, 2);
        execv(command[0], command);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    pid_t waited = wait_for(child, status, &usage);
    close(output);
    bool read_to_end = true;
    if (to_pipe) {
        int reader_status = 0;
        read_to_end = wait_for(reader, reader_status, nullptr) == reader && WIFEXITED(reader_status) &&
                      WEXITSTATUS(reader_status) == 0;
    }
    seconds = now_seconds() - start;
    peak_kib = usage.ru_maxrss;
    close(input);
    close(discard);
    return read_to_end && waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *fresh = nullptr;
    const char *restore_from = nullptr;
    const char *restore_to = nullptr;
    char **first = argv;
    if (argc > 2 && std::strcmp(argv[1], "--fresh") == 0) {
        fresh = argv[2];
        argv += 2;
        argc -= 2;
    } else if (argc > 3 && std::strcmp(argv[1], "--restore") == 0) {
        restore_from = argv[2];
        restore_to = argv[3];
        argv += 3;
        argc -= 3;
    }
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s [--fresh PATH | --restore FROM PATH] RUNS INPUT OUTPUT PROGRAM [ARGUMENT...]\n",
                     first[0]);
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
        if (fresh != nullptr && unlink(fresh) != 0 && errno != ENOENT) {
            std::perror(fresh);
            return 2;
        }
        if (restore_from != nullptr)
            copy_file(restore_from, restore_to);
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
