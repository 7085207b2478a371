// entry.cpp - the life of an entry as the walk sees it: its start (the local header read
// into the entry) and its end (its file named, what it made noted, its outcome counted and
// reported), the one place each, whoever read the entry's data.
#include "entry.h"

#include "consumer.h"
#include "extract_rooms.h"
#include "report.h"
#include "run.h"
#include "times.h"

namespace {

// What became of the entry, into the run's tallies: a failure said makes the run not whole;
// recovery counts the entry intact, damaged or still encrypted.
void countEntry(Run& run, const Entry& entry) {
  if (entry.failed) run.failed++;
  switch (entry.counted) {
    case Counted::kIntact: run.intact++; break;
    case Counted::kDamaged: run.damaged++; break;
    case Counted::kEncrypted: run.encryptedUnread++; break;
    case Counted::kNone: break;
  }
}

}  // namespace

int funcStartEntry(Run& run, Entry& entry) {
  entry.headerAt = run.recordAt;
  bool zip64 = run.lastZip64;
  const uint64_t said = zsSaidCount();
  int status = funcReadLFileHdr(run.fin, entry, &zip64);
  run.lastZip64 = zip64;
  entry.quietHeader = zsSaidCount() == said;
  if (status == kStatusOk && run.consumer) run.consumer->begin(run, entry, entry.nm());
  return status;
}

int funcCloseEntry(Run& run, Entry& entry) {
  if (entry.ended) return kStatusOk;
  entry.ended = true;
  struct timespec mtime;
  bool timed = funcEntryTime(entry.hdr, entry.extraBytes(), entry.hdr.extraLen, &mtime, &run.dosTimes);
  // An entry passed over (-n, --exclude) or refused made nothing: nothing of it is noted.
  const bool dir = entry.dirMade;
  const bool file = entry.fileMade || run.out.isOpen();
  int status = entry.fileMade ? kStatusOk : funcEndEntryFile(run, entry.nm(), timed ? &mtime : nullptr);
  entry.wrote = status == kStatusOk && run.mode.writes && (file || dir);
  if (entry.wrote) run.meta.noteEntry(run.dirs, entry.headerAt, entry.nm(), dir && timed ? &mtime : nullptr);
  return status;
}

int funcEndEntry(Run& run, Entry& entry) {
  int status = funcCloseEntry(run, entry);
  // An entry whose file could not be given its name did not come out.
  if (status != kStatusOk && entry.counted == Counted::kIntact) sayDamaged(entry, "not written");
  countEntry(run, entry);
  if (run.report) run.report->entry(entry, entry.wrote ? entry.nm() : nullptr);
  if (run.consumer) run.consumer->end(run, entry);
  return status;
}
