// lib_threads.cpp - the library's threads option against a caller that works on every byte:
// reads an archive through libzipsieve with threads 1 to 4, counting lines (a plain loop over
// the bytes, as examples/linecount.cpp does), hashing each byte or doing nothing, and prints
// the median wall time of each. Built against the shared library in build/ with
//   g++ -std=c++20 -O2 -Iinclude bench/lib_threads.cpp -Lbuild -lzipsieve -Wl,-rpath,$PWD/build -o lib_threads
// and run as: lib_threads ARCHIVE [rounds] [lines|hash|none] [read-size]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zipsieve/zipsieve.hpp>

namespace {

enum class Work { kLines, kHash, kNone };

// The caller's work on a piece it has read.
uint64_t work(const unsigned char* p, size_t n, Work kind, uint64_t acc) {
  if (kind == Work::kNone) return acc + n;
  if (kind == Work::kLines) {
    for (size_t i = 0; i < n; i++) acc += p[i] == '\n';
    return acc;
  }
  for (size_t i = 0; i < n; i++) acc = (acc ^ p[i]) * 0x100000001b3ull;  // FNV-1a, a byte at a time
  return acc;
}

double oneRun(const char* path, unsigned threads, Work kind, size_t readSize, uint64_t* result) {
  zipsieve::Options o;
  o.threads = threads;
  zipsieve::Error err;
  auto start = std::chrono::steady_clock::now();
  auto a = zipsieve::Archive::openPath(path, o, &err);
  if (!a) {
    fprintf(stderr, "lib_threads: %s\n", err.message.c_str());
    exit(2);
  }
  std::vector<unsigned char> buf(readSize);
  zipsieve::EntryInfo e;
  uint64_t acc = 0;
  while (!a->next(&e)) {
    size_t got;
    while (!a->read(buf.data(), buf.size(), &got) && got > 0) acc = work(buf.data(), got, kind, acc);
  }
  *result = acc;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: lib_threads ARCHIVE [rounds] [lines|hash|none] [read-size]\n");
    return 2;
  }
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  const Work kind = argc > 3 && strcmp(argv[3], "hash") == 0   ? Work::kHash
                    : argc > 3 && strcmp(argv[3], "none") == 0 ? Work::kNone
                                                               : Work::kLines;
  const size_t readSize = argc > 4 ? static_cast<size_t>(atol(argv[4])) : 65536;
  constexpr unsigned kMost = 4;
  // Rounds go through every number of threads in turn, so that a change in the machine's load
  // falls on all of them alike.
  std::vector<double> t[kMost + 1];
  uint64_t first = 0;
  for (int r = 0; r < rounds; r++) {
    for (unsigned threads = 1; threads <= kMost; threads++) {
      uint64_t result = 0;
      t[threads].push_back(oneRun(argv[1], threads, kind, readSize, &result));
      if (r == 0 && threads == 1) first = result;
      if (result != first) {
        fprintf(stderr, "lib_threads: threads %u gave another result\n", threads);
        return 1;
      }
    }
  }
  double base = 0;
  for (unsigned threads = 1; threads <= kMost; threads++) {
    std::sort(t[threads].begin(), t[threads].end());
    double median = t[threads][t[threads].size() / 2];
    if (threads == 1) base = median;
    printf("threads %u: %.3f s (median of %d), %.2f of threads 1\n", threads, median, rounds, median / base);
  }
  return 0;
}
