// linecount.cpp - reads a ZIP archive from standard input (a pipe will do) and prints each
// entry's name, size and line count, reading on through damage; a damaged entry is named
// with the reason. Build: c++ -std=c++20 linecount.cpp $(pkg-config --cflags --libs zipsieve)
#include <unistd.h>

#include <cstdio>
#include <zipsieve/zipsieve.hpp>

int main() {
  zipsieve::Options options;
  options.recover = true;
  zipsieve::Error err;
  auto archive = zipsieve::Archive::openFd(STDIN_FILENO, options, &err);
  if (!archive) {
    fprintf(stderr, "linecount: %s\n", err.message.c_str());
    return 2;
  }
  zipsieve::EntryInfo entry;
  while (!(err = archive->next(&entry))) {
    char buf[65536];
    size_t got = 0;
    unsigned long long size = 0, lines = 0;
    while (!(err = archive->read(buf, sizeof buf, &got)) && got > 0) {
      size += got;
      for (size_t i = 0; i < got; i++) lines += buf[i] == '\n';
    }
    const zipsieve::Outcome& outcome = archive->outcome();
    printf("%s\t%llu bytes\t%llu lines", entry.name.c_str(), size, lines);
    if (!outcome.intact()) printf("\t%s: %s", outcome.word.c_str(), outcome.reason.c_str());
    printf("\n");
  }
  return archive->whole() ? 0 : 1;
}
