// rss_probe.cpp - runs a command and reports its own peak resident set. A child's peak counts
// what its parent's image held when it was forked, so the tests (whose archives take hundreds
// of megabytes) start this small program, which forks the command from its own small image,
// waits for it with wait4 and writes "PEAK_KIB STATUS" to the file named first.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) return 120;
  pid_t pid = fork();
  if (pid < 0) return 121;
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int st = 0;
  rusage usage{};
  while (wait4(pid, &st, 0, &usage) < 0) {
    if (errno != EINTR) return 122;
  }
  const int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  FILE* f = fopen(argv[1], "w");
  if (!f) return 123;
  fprintf(f, "%ld %d\n", usage.ru_maxrss, status);
  return fclose(f) == 0 ? status : 124;
}
