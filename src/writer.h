// writer.h - the thread that writes an entry's blocks to its file while the next block is
// decoded or read: one block at a time, and the next one is handed over only once the last
// is written, so that two buffers take turns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "outtree.h"

class BlockWriter {
 public:
  // Starts the thread; throws std::system_error when there is none to be had.
  explicit BlockWriter(OutFile& out);
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Hands over n bytes at `data` once the block before them is written; the caller leaves
  // them alone until the next write() or finish(). False when an earlier write failed.
  bool write(const unsigned char* data, int64_t n);

  // Waits for the block handed over last: 0, or the error number of the first failed write
  // since the last finish() (the next blocks start afresh).
  int finish();

 private:
  void work();

  OutFile& out_;
  std::mutex m_;
  std::condition_variable cv_;
  const unsigned char* data_ = nullptr;
  int64_t len_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  int error_ = 0;
  std::thread thread_;  // last: it starts once everything above is set up
};
