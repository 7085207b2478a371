// report.h - the account of every entry (--report=FILE): one JSON object a line per entry,
// in walk order, then one summary line. The readers and drivers note what they find on the
// entry (entry.h); the line is written when the entry ends. The messages on standard error
// are not changed by it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct Run;
struct Entry;

// What became of an entry, first word first: the first outcome noted for an entry is its own.
enum class Outcome {
  kNone,            // nothing said: intact, unless a failure was said while the entry was read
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

  // Writes the line of an entry that has ended: its name as written (nullptr: nothing was).
  void entry(const Entry& e, const char* writtenAs);
  void summary(const Run& run, int status, const char* reason);

 private:
  FILE* f_ = nullptr;
  bool own_ = false;
  uint64_t counts_[12] = {};
  uint64_t entries_ = 0;
};

// The outcome in the report's words ("intact", "damaged", ...).
const char* funcOutcomeWord(Outcome o);
// What became of an entry that has ended, as the report names it: the outcome noted on it, or
// intact (damaged, where it failed without a word); and the reason, "see the messages" for a
// failure that noted none.
Outcome funcSettledOutcome(const Entry& e, std::string* reason);
