// writer.cpp - the writer thread of an entry's blocks.
#include "writer.h"

// Passes blocks one at a time to a thread that writes them to the file. busy_ marks a block as
// pending: write() sets it, work() clears it, and finish() waits for that.
BlockWriter::BlockWriter(OutFile& out) : out_(out), thread_([this] { work(); }) {}

BlockWriter::~BlockWriter() {
  {
    std::lock_guard<std::mutex> hold(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool BlockWriter::write(const unsigned char* data, int64_t n) {
  std::unique_lock<std::mutex> hold(m_);
  cv_.wait(hold, [this] { return !busy_; });
  if (error_) return false;
  data_ = data;
  len_ = n;
  busy_ = true;
  cv_.notify_all();
  return true;
}

int BlockWriter::finish() {
  std::unique_lock<std::mutex> hold(m_);
  cv_.wait(hold, [this] { return !busy_; });
  int e = error_;
  error_ = 0;
  return e;
}

void BlockWriter::work() {
  std::unique_lock<std::mutex> hold(m_);
  for (;;) {
    cv_.wait(hold, [this] { return busy_ || stop_; });
    if (!busy_) return;  // stopped, with nothing left to write
    // The file write runs without the lock; data_ and len_ hold still meanwhile, because write()
    // replaces them only once busy_ is false.
    hold.unlock();
    int e = out_.write(data_, len_);
    hold.lock();
    if (e) error_ = e;
    busy_ = false;
    cv_.notify_all();
  }
}
