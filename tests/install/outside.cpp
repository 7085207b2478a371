// outside.cpp - a small program of someone else's: the names, sizes and outcomes of the
// entries of the archive on standard input.
#include <unistd.h>

#include <cstdio>
#include <zipsieve/zipsieve.hpp>

int main() {
  zipsieve::Error err;
  auto a = zipsieve::Archive::openFd(STDIN_FILENO, {}, &err);
  if (!a) {
    fprintf(stderr, "%s\n", err.message.c_str());
    return 2;
  }
  zipsieve::EntryInfo e;
  while (!(err = a->next(&e))) {
    char buf[1000];
    size_t got, n = 0;
    while (!a->read(buf, sizeof buf, &got) && got > 0) n += got;
    printf("%s %zu %s\n", e.name.c_str(), n, a->outcome().word.c_str());
  }
  return a->whole() ? 0 : 1;
}
