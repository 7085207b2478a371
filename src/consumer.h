// consumer.h - a consumer of the walk's entries other than the output tree (a library's
// caller): told where an entry starts, given the bytes mode p would write to standard output,
// and told the entry's outcome as the report notes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "report.h"

struct Run;
struct LFileHdr;

class EntryConsumer {
 public:
  virtual ~EntryConsumer() = default;
  // An entry's local header (at `offset`) is read and its name settled: `stored` is the name
  // as archived, `name` as it would be written; the extra field (nullptr when it could not be
  // read). Recovery also names, from the central directory, an entry the walk lost (its
  // central header's fields, no extra field, no data).
  virtual void begin(Run& run, uint64_t offset, const LFileHdr& hdr, const std::string& stored, const char* name,
                     const unsigned char* extra, size_t extraLen) = 0;
  // Decoded bytes of the entry in progress: 0, or a failure (the write failed).
  virtual int data(Run& run, const unsigned char* p, int64_t n) = 0;
  // The notes of the entry in progress, as the report takes them.
  virtual void outcome(Outcome o, const char* reason) = 0;
  virtual void tally(uint32_t crc, uint64_t size) = 0;
  // The entry has ended.
  virtual void end(Run& run, const LFileHdr& hdr) = 0;
};
