// consumer.h - a consumer of the walk's entries other than the output tree (a library's
// caller): told where an entry starts, given the bytes mode p would write to standard output,
// and told the entry's outcome as the report notes it.
#pragma once

#include <cstddef>
#include <cstdint>

struct Run;
struct Entry;

class EntryConsumer {
 public:
  virtual ~EntryConsumer() = default;
  // An entry's local header is read and its name settled: `name` is the name as it would be
  // written (the entry's `stored` one as archived). Recovery also names, from the central
  // directory, an entry the walk lost (its central header's fields, no extra field, no data).
  virtual void begin(Run& run, const Entry& entry, const char* name) = 0;
  // Decoded bytes of the entry in progress: 0, or a failure (the write failed).
  virtual int data(Run& run, const unsigned char* p, int64_t n) = 0;
  // The entry has ended: its outcome, reason and tally are on it.
  virtual void end(Run& run, const Entry& entry) = 0;
};
