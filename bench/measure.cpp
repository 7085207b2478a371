// measure.cpp - runs one command and reports what it cost, from the child's own accounting.
//
//   measure [-t BYTES] DIR STDOUT STDERR PROGRAM [ARG...]
//
// The command runs in DIR with standard input from /dev/null and its output streams in the
// two files. With -t, BYTES of memory are touched and freed first (not timed): on a virtual
// machine that hands free memory back to its host, the first touch of a page costs far
// more than the copy into it, and a run that writes a gigabyte would pay for that at a
// rate set by how long the memory lay free. Touching it in huge pages just before the run
// leaves free memory that the page cache takes at its ordinary cost, the same for every
// tool. One line goes to standard output:
//   wall_seconds user_seconds sys_seconds max_rss_kib exit_status
// Wall time runs from just before fork to the return of wait4; the rest is the rusage that
// wait4 returns for that child (ru_maxrss: the child's peak resident set, in KiB). A child
// killed by a signal reports 128 plus the signal's number as its status.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void child(const char* dir, const char* out, const char* err, char** argv) {
  int in = open("/dev/null", O_RDONLY);
  int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
  if (chdir(dir) != 0) _exit(126);
  execvp(argv[0], argv);
  _exit(127);
}

void pretouch(size_t n) {
  constexpr size_t kPage = 4096;
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  madvise(p, n, MADV_HUGEPAGE);  // a hint: without huge pages the touch still helps
  for (size_t i = 0; i < n; i += kPage) static_cast<volatile char*>(p)[i] = 1;
  munmap(p, n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && strcmp(argv[1], "-t") == 0) {
    pretouch(strtoull(argv[2], nullptr, 10));
    argc -= 2;
    argv += 2;
  }
  if (argc < 5) {
    fputs("usage: measure [-t BYTES] DIR STDOUT STDERR PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  double start = now();
  pid_t pid = fork();
  if (pid < 0) {
    perror("measure: fork");
    return 2;
  }
  if (pid == 0) child(argv[1], argv[2], argv[3], argv + 4);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) {
    perror("measure: wait4");
    return 2;
  }
  double wall = now() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%.6f %.6f %.6f %ld %d\n", wall, seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss, code);
  return 0;
}
