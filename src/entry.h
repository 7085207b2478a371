// entry.h - one entry of the archive as the walk meets it: its local header, its names, its
// extra field and offsets, what the reading of its data keeps while it lasts, and what became
// of it. The walk reads the header into one, the mode's reader fills in the rest, and one
// routine (funcEndEntry, extract.h) ends it: the run's tallies and the report read it there.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "records.h"
#include "report.h"

struct EntryCrypt;

// What recovery's tally counts an entry as, once it has ended. Not the outcome: an entry not
// written is damaged, an entry whose encryption is not known is counted apart.
enum class Counted { kNone, kIntact, kDamaged, kEncrypted };

struct Entry {
  Entry() = default;
  explicit Entry(uint64_t at) : headerAt(at) {}

  LFileHdr hdr;
  Block name;          // as written: the name the archive meant, confined (shortened when written)
  std::string stored;  // as archived: the header's name bytes
  Block extra;         // its extra field (empty when the header has none)
  uint64_t headerAt = 0;  // where its local header begins
  uint64_t dataAt = 0;    // where its data begins
  bool quietHeader = false;  // reading its header said nothing

  // The reading of its data. The encryption (nullptr: none) and whether the data failed its
  // authentication code; the last bytes of the previous chunk (the 4 bytes inflate takes for a
  // check value may begin there), and whether the deflate data ended before the entry's size
  // did; in recovery, whether a write of its file failed.
  const EntryCrypt* crypt = nullptr;
  bool authFailed = false;
  unsigned char chunkTail[3] = {};
  int64_t chunkTailLen = 0;
  bool deflateEnded = false;
  bool notWritten = false;
  // What it made: its own directory (a directory entry), or a file already named by the one who
  // wrote it (the pool of threads), which the end of the entry only notes.
  bool dirMade = false;
  bool fileMade = false;
  // Whether its file took its name at its end: set by the end, or by one that names it first.
  bool ended = false;
  bool wrote = false;

  // What became of it. The first outcome noted is its own (a partial recovery refines
  // "damaged"); none noted is intact unless a failure was said while it was read.
  Outcome outcome = Outcome::kNone;
  std::string reason;
  bool failed = false;
  Counted counted = Counted::kNone;
  // What its output came to, where it was held against the archive's CRC-32.
  bool tallied = false;
  uint32_t crc = 0;
  uint64_t size = 0;
  std::vector<std::pair<uint64_t, uint64_t>> lost;  // recovery: the byte ranges written as zeros

  const char* nm() const { return name.get(); }
  char* nm() { return name.get(); }
  const unsigned char* extraBytes() const { return reinterpret_cast<const unsigned char*>(extra.get()); }

  void note(Outcome o, const char* why) {
    if (outcome != Outcome::kNone && !(o == Outcome::kPartial && outcome == Outcome::kDamaged)) return;
    outcome = o;
    if (why) reason = why;
  }
  // A failure said: the run is not whole.
  void fail(Outcome o, const char* why) {
    failed = true;
    note(o, why);
  }
  void fail() { failed = true; }
  void tally(uint32_t c, uint64_t n) {
    tallied = true;
    crc = c;
    size = n;
  }
};
