// report.h - the account of every entry (--report=FILE): one JSON object a line per entry,
// in walk order, then one summary line. The readers and drivers note what they find about
// the entry in progress; the line is written when the entry ends. The messages on standard
// error are not changed by it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct Run;
struct LFileHdr;

// What became of an entry, first word first: the first outcome noted for an entry is its own.
enum class Outcome {
  kNone,            // nothing said: intact, unless the run counted a failure meanwhile
  kIntact,
  kDamaged,
  kPartial,         // damaged, parts after the damage recovered (lost byte ranges given)
  kCentral,         // recovered through the central directory
  kSkippedMethod,   // a compression method the tool cannot decode
  kEncrypted,       // no password to be had
  kWrongPassword,
  kRefusedPath,     // a link in the path, a name that names a directory, no usable name
  kNotWritten,
  kCut,             // the archive ends inside the entry
  kListed,          // listing: read past, not decoded
};

class Report {
 public:
  // Opens `path` ("-": standard output); false with errno when it cannot be made.
  bool create(const char* path);
  ~Report();

  // The entry whose local header (at `offset`) is being read, its name as stored.
  // `failed`: the run's count of failures then, so that one counted while the entry is read
  // makes it damaged even where nothing more was noted.
  void begin(uint64_t offset, const char* stored, size_t storedLen, uint64_t failed);
  void outcome(Outcome o, const char* reason);
  void tally(uint32_t crc, uint64_t size);
  void lost(uint64_t from, uint64_t to) { lost_.emplace_back(from, to); }
  // Writes the entry's line: its name as written (nullptr: nothing was), its header's fields
  // (the sizes as the entry gave them), the run's failures now.
  void end(const LFileHdr& hdr, const char* writtenAs, uint64_t failed);
  void summary(const Run& run, int status, const char* reason);

 private:
  FILE* f_ = nullptr;
  bool own_ = false;
  uint64_t offset_ = 0;
  uint64_t failedAt_ = 0;
  std::string stored_;
  Outcome outcome_ = Outcome::kNone;
  std::string reason_;
  bool tallied_ = false;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> lost_;
  uint64_t counts_[12] = {};
  uint64_t entries_ = 0;
};

// The notes of the run's report, when it has one (nothing otherwise).
void funcReportOutcome(Run& run, Outcome o, const char* reason);
void funcReportTally(Run& run, uint32_t crc, uint64_t size);
// Ends the entry in progress: its line written (held with the messages while an attempt may
// be given up, and dropped with them).
void funcReportEnd(Run& run, const LFileHdr& hdr, const char* writtenAs);
// What an entry's notes make of it at its end: the first outcome noted (kNone: intact, or
// damaged when the run counted a failure while the entry was read).
Outcome funcSettleOutcome(Outcome noted, bool failed);
// Notes o as the entry's outcome unless one came first (a partial recovery refines damage):
// whether it was taken.
bool funcNoteOutcome(Outcome* noted, Outcome o);
// The outcome in the report's words ("intact", "damaged", ...).
const char* funcOutcomeWord(Outcome o);
