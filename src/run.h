// run.h - the state of one run, built by the driver and handed to every routine as one
// value: the archive reader, the two buffers, the file of the entry in progress, the mode,
// the options and the tallies. What belongs to one entry is the entry's (entry.h).
// Two runs never share any of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ground.h"
#include "meta.h"
#include "outtree.h"
#include "report.h"
#include "times.h"
#include "walknotes.h"
#include "writer.h"

struct Run;
struct Entry;

// What a mode is: its flag on the command line, what it does with damage, with an entry and
// with the whole archive.
struct Mode {
  char flag;
  // Recovery: the output decoded before damage or a cut is kept, the archive stays where the
  // damage was found (for the walk's own search), a failed write does not end the walk, and
  // every entry's outcome is tallied.
  bool recover;
  // Whether the run writes files: testing and listing decode or read past and write nothing;
  // printing writes the entries' contents to standard output (toStdout).
  bool writes;
  bool toStdout;
  // Reads one entry, its local header read, the archive standing on its data; ends it.
  int (*readEntry)(Run& run, Entry& entry);
  // The whole run: true when everything came out and the archive was whole.
  bool (*walk)(Run& run);
};

// What the command line's options ask of a run.
struct Options {
  uint64_t outputLimit = UINT64_MAX;  // --max-output
  bool keepSpecialBits = false;       // --keep-setuid
  bool quiet = false;                 // -q: error lines only
  bool noOverwrite = false;           // -n: an entry whose name exists is left alone
  std::vector<std::string> include;   // --include (and p's names): only entries that match one
  std::vector<std::string> exclude;   // --exclude: no entry that matches one
  const char* passwordFile = nullptr;  // --password-file: the password is its first line
  bool fastInflate = true;            // off with --zlib-only: deflate through zlib alone
  unsigned threads = 0;               // --threads (0: the cores, at most 8); 1: one thread alone
  const char* reportPath = nullptr;   // --report: where the account of every entry goes ("-": standard output)
  uint64_t decoderMemLimit = 0;       // a library's caller: the largest dictionary or window (0: the decoders' own)
};

class EntryConsumer;

// The pool of threads that decodes entries ahead of the walk (parallel.cpp).
class EntryPool;
struct EntryPoolDeleter {
  void operator()(EntryPool* p) const;
};

struct Run {
  Run(const Mode& m, const Options& o) : mode(m), opt(o), outputLimit(o.outputLimit), keepSpecialBits(o.keepSpecialBits) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const Mode& mode;
  const Options opt;
  unsigned char* gcInFileData = nullptr;   // one chunk of an entry's data
  unsigned char* gcOutFileData = nullptr;  // one block of output for an entry's file
  ArchiveReader fin;
  DirCache dirs;  // the directory opened last
  OutFile out;    // the file of the entry in progress
  std::unique_ptr<BlockWriter> writer;  // writes out's blocks while the next is decoded
  std::unique_ptr<EntryPool, EntryPoolDeleter> pool;  // entries decoded ahead of the walk
  // An entry ahead that failed is read again by the walk itself: the records up to this
  // offset stay the walk's own (-1: none).
  int64_t walkedBackTo = -1;
  // Per include pattern (and name after the archive): whether an entry matched it.
  std::vector<bool> includeMatched;
  TreeMetadata meta;             // the entries the central directory's attributes apply to
  DosTimeSeen dosTimes;          // the last MS-DOS time the entries gave, converted
  CentralWitness witness;        // recovery: what each local header gave, where the central records are
  std::unique_ptr<Report> report;  // --report: the account of every entry
  EntryConsumer* consumer = nullptr;  // a library's caller: entries, their bytes and outcomes
  uint64_t recordAt = 0;         // where the record being read began

  bool lastZip64 = false;        // the last local header had a ZIP64 extra field
  bool endRecordLast = false;    // the last record read whole was the end record
  bool writeFailed = false;      // a file could not be created or written (not the archive's damage)

  // The bytes of a program in front of the archive (a launcher, a self-extractor's stub),
  // passed over to its first local header; and the local and central directory headers the
  // walk met (each once: records before countedTo are counted), which tell whether those
  // bytes held entries after all.
  uint64_t prefixLen = 0;
  uint64_t localHeaders = 0;
  uint64_t centralHeaders = 0;
  uint64_t countedTo = 0;
  // Where the central directory's offsets count from: a launcher put in front of a jar leaves
  // them counting from the jar's start (prefixLen before the header); a self-extractor's
  // writer moves them to the file's. Told by the first central header that names an entry.
  int centralShift = -1;  // -1: not told yet; 0 or 1: prefixLen is added

  // The password of the run: from $ZIPSIEVE_PASSWORD or --password-file, or asked on the
  // terminal at the first encrypted entry (once: hasPassword says whether it came).
  std::string password;
  bool hasPassword = false;
  bool passwordAsked = false;
  bool passwordHinted = false;  // the run has said how to give a password
  uint64_t encryptedUnread = 0;  // recovery: entries that stayed encrypted (no password, a wrong one)

  // Failures that did not end the walk; recovery's tally.
  uint64_t failed = 0;
  uint64_t intact = 0;
  uint64_t damaged = 0;
  uint64_t skipped = 0;
  uint64_t throughCentral = 0;  // recovered through the central directory: the archive was not whole
  // Listing's total.
  uint64_t listed = 0;
  uint64_t listedComp = 0;
  uint64_t listedUncomp = 0;

  // The total output the run may write (--max-output), what it wrote, whether it hit it.
  uint64_t outputLimit;
  uint64_t outputTotal = 0;
  bool outputLimited = false;
  bool keepSpecialBits;
};
