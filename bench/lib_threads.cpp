// lib_threads.cpp - the library's threads option against a caller that works on every byte:
// reads an archive through libzipsieve with threads 1 to 4, counting lines (a plain loop over
// the bytes, as examples/linecount.cpp does) or summing each byte into a hash, and prints the
// median wall time of each. Built against the shared library in build/ with
//   g++ -std=c++20 -O2 -Iinclude bench/lib_threads.cpp -Lbuild -lzipsieve -Wl,-rpath,$PWD/build -o lib_threads
// and run as: lib_threads ARCHIVE [rounds] [lines|hash] [read-size]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zipsieve/zipsieve.hpp>

namespace {

// The caller's work on a piece it has read.
uint64_t work(const unsigned char* p, size_t n, bool hash, uint64_t acc) {
  if (!hash) {
    for (size_t i = 0; i < n; i++) acc += p[i] == '\n';
    return acc;
  }
  for (size_t i = 0; i < n; i++) acc = (acc ^ p[i]) * 0x100000001b3ull;  // FNV-1a, a byte at a time
  return acc;
}

double oneRun(const char* path, unsigned threads, bool hash, size_t readSize, uint64_t* result) {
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
    while (!a->read(buf.data(), buf.size(), &got) && got > 0) acc = work(buf.data(), got, hash, acc);
  }
  *result = acc;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: lib_threads ARCHIVE [rounds] [lines|hash] [read-size]\n");
    return 2;
  }
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  const bool hash = argc > 3 && strcmp(argv[3], "hash") == 0;
  const size_t readSize = argc > 4 ? static_cast<size_t>(atol(argv[4])) : 65536;
  uint64_t first = 0;
  double base = 0;
  for (unsigned threads = 1; threads <= 4; threads++) {
    std::vector<double> t;
    for (int r = 0; r < rounds; r++) {
      uint64_t result = 0;
      t.push_back(oneRun(argv[1], threads, hash, readSize, &result));
      if (threads == 1 && r == 0) first = result;
      if (result != first) {
        fprintf(stderr, "lib_threads: threads %u gave another result\n", threads);
        return 1;
      }
    }
    std::sort(t.begin(), t.end());
    double median = t[t.size() / 2];
    if (threads == 1) base = median;
    printf("threads %u: %.3f s (median of %d), %.2f of threads 1\n", threads, median, rounds, median / base);
  }
  return 0;
}
