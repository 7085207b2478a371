// witness.cpp - recovery's second reading of the entries the walk did not get out intact,
// through the central directory: which records are tried, where their data lies, and what is
// kept. The entry itself is read by recovery's own entry reader (extract_recover.cpp).
#include "witness.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "consumer.h"
#include "extract.h"
#include "records.h"
#include "run.h"

namespace {

constexpr size_t kCentralFixed = 46;  // with the signature
constexpr size_t kLocalFixed = 30;

// n bytes at `offset` of the archive into `out` (through a pipe, of the bytes the walk kept):
// false where fewer are there.
bool readAt(Run& run, uint64_t offset, size_t n, std::vector<unsigned char>* out) {
  out->resize(n);
  if (!run.fin.seekable()) {
    const unsigned char* kept = run.witness.held(offset, n);
    if (kept && n) memcpy(out->data(), kept, n);
    return kept != nullptr;
  }
  if (run.fin.rewindTo(offset) != 0) return false;
  return n == 0 || run.fin.read(out->data(), static_cast<int64_t>(n)) == static_cast<int64_t>(n);
}

// Makes `offset` the place of the archive's next read: in a regular file, or (the pipe's walk
// over) in the bytes the walk kept, which the reader then reads up to their end.
bool readFrom(Run& run, uint64_t offset) {
  if (run.fin.seekable()) return run.fin.rewindTo(offset) == 0;
  size_t rest = 0;
  const unsigned char* kept = run.witness.held(offset, 0, &rest);
  if (!kept) return false;
  auto at = std::make_shared<size_t>(0);
  return run.fin.openSource(
      [kept, rest, at](unsigned char* dst, int64_t n) -> int64_t {
        const size_t k = std::min(rest - *at, static_cast<size_t>(n));
        memcpy(dst, kept + *at, k);
        *at += k;
        return static_cast<int64_t>(k);
      },
      offset);
}

// The local header at `offset`, when it is the one the central header names: its signature
// (unless `anySignature`) and its stored name are there. *dataAt is then where its data
// starts, and *extra its field.
bool soundLocalHeader(Run& run, uint64_t offset, const CentralRecord& c, uint64_t* dataAt, std::vector<unsigned char>* fixed,
                      std::vector<unsigned char>* extra, bool anySignature = false) {
  if (!readAt(run, offset, kLocalFixed, fixed)) return false;
  if (!anySignature && getLe32(fixed->data()) != kSigLocalHdr) return false;
  uint16_t nameLen = getLe16(fixed->data() + 26);
  uint16_t extraLen = getLe16(fixed->data() + 28);
  std::vector<unsigned char> rest;
  if (nameLen != c.hdr.nameLen || !readAt(run, offset + kLocalFixed, size_t{nameLen} + extraLen, &rest)) return false;
  if (memcmp(rest.data(), c.name, nameLen) != 0) return false;
  extra->assign(rest.begin() + nameLen, rest.end());
  *dataAt = offset + kLocalFixed + nameLen + extraLen;
  return true;
}

// Whether the local header says what the central one says of the data: a walk that read it
// would do again just what it did.
bool sameAsCentral(const std::vector<unsigned char>& local, const CentralRecord& c) {
  const unsigned char* l = local.data() + 6;  // flags, method, time, date, CRC-32, sizes
  const unsigned char* r = c.fixed + 4;
  return memcmp(l, r, 2 + 2) == 0 && memcmp(l + 8, r + 8, 12) == 0;
}

// Where the walk's offsets and the central directory's differ by a constant (an archive with a
// program in front whose offsets count from the archive's own start): the difference that puts
// the first central header's entry on a local header.
int64_t offsetShift(Run& run, const CentralRecord& first) {
  std::vector<unsigned char> sig;
  auto localAt = [&](uint64_t at) { return readAt(run, at, 4, &sig) && getLe32(sig.data()) == kSigLocalHdr; };
  if (localAt(first.localOffset)) return 0;
  uint64_t met = run.witness.firstMet();
  if (met > first.localOffset && localAt(met)) return static_cast<int64_t>(met - first.localOffset);
  return 0;
}

// The central header's name as the local header reader would settle it (its Unicode Path
// field, CP437, confinement): what the walk's names are compared with.
Block settledName(const CentralRecord& c, LFileHdr* hdr, const unsigned char* extra, size_t extraLen) {
  Block name(new char[c.hdr.nameLen + 1]);
  memcpy(name.get(), c.name, c.hdr.nameLen);
  name[c.hdr.nameLen] = '\0';
  funcSettleName(*hdr, name, c.hdr.nameLen, extraLen ? extra : nullptr, extraLen);
  return name;
}

// The entry a central header names, at `at`, as the walk would have met it: its header's
// fields, its name as stored.
Entry centralEntry(const CentralRecord& c, uint64_t at) {
  Entry entry(at);
  entry.hdr = c.hdr;
  entry.stored.assign(reinterpret_cast<const char*>(c.name), c.hdr.nameLen);
  return entry;
}

// An entry the central directory names and nothing of the walk stands for: named as lost,
// and counted unless the walk counted it already under the name its damaged header gave.
void sayLost(Run& run, const CentralRecord& c, uint64_t at, const char* name, bool counted, const char* why) {
  Entry entry = centralEntry(c, at);
  if (run.consumer) run.consumer->begin(run, entry, name);
  ZS_ERR("[%s,%d]Damaged entry, lost, %s[%s]\n", why, ZS_NAME(name));
  if (!counted) entry.counted = Counted::kDamaged;
  entry.note(Outcome::kDamaged, why);
  funcEndEntry(run, entry);
}

// The entry a trial proved whole, read again from its data for the consumer, which is told
// of it first: false (nothing said of it) where its bytes do not come out whole again.
bool deliverAgain(Run& run, uint64_t at, uint64_t dataAt, const char* name, Entry again, Entry* entry) {
  if (!readFrom(run, dataAt)) return false;
  run.consumer->begin(run, again, name);
  zsTrial(true);
  run.recordAt = at;
  funcRecoverEntryAt(run, again);
  zsTrial(false);
  if (again.counted != Counted::kIntact || funcCloseEntry(run, again) != kStatusOk) {
    again.note(Outcome::kDamaged, "not recovered through the central directory");
    funcEndEntry(run, again);
    return false;
  }
  *entry = std::move(again);
  return true;
}

// One entry of the central directory, tried again unless the walk got it out intact, or met
// it under a sound local header that says the same (reading it again would change nothing).
void tryRecord(Run& run, const CentralRecord& c, int64_t shift, const char* lostWhy = "not recovered through the central directory") {
  const uint64_t at = c.localOffset + static_cast<uint64_t>(shift);
  const CentralWitness::Seen seen = run.witness.seen(at);
  if (seen.intact || c.hdr.nameLen == 0) return;
  LFileHdr hdr = c.hdr;
  std::vector<unsigned char> local, extraBytes;
  uint64_t dataAt = 0;
  bool sound = soundLocalHeader(run, at, c, &dataAt, &local, &extraBytes);
  if (seen.met && sound && sameAsCentral(local, c)) return;
  // A header whose signature is damaged but whose name is still there gives the length of its
  // extra field, which writers often make longer than the central one (times, ids).
  if (!sound && !soundLocalHeader(run, at, c, &dataAt, &local, &extraBytes, true)) {
    // The local header is gone: its name and extra field were as long as the central ones.
    extraBytes.assign(c.extra, c.extra + c.hdr.extraLen);
    dataAt = at + kLocalFixed + c.hdr.nameLen + c.hdr.extraLen;
  }
  Block settled = settledName(c, &hdr, extraBytes.data(), extraBytes.size());
  hdr.extraLen = static_cast<uint16_t>(extraBytes.size());
  auto makeEntry = [&] {
    Entry e = centralEntry(c, at);
    e.name.reset(new char[strlen(settled.get()) + 1]);
    strcpy(e.name.get(), settled.get());
    e.hdr = hdr;
    e.dataAt = dataAt;
    if (!extraBytes.empty()) {
      e.extra.reset(new char[extraBytes.size()]);
      memcpy(e.extra.get(), extraBytes.data(), extraBytes.size());
    }
    return e;
  };
  Entry entry = makeEntry();
  const Block& name = settled;
  if (hdr.nameLen == 0 || funcPassedOver(run, name.get())) return;
  // A name the walk got out intact keeps what it holds: where the offsets are not the walk's
  // (bytes inserted before the entry), its record is not its own.
  if (run.witness.intactName(name.get())) return;
  if (!readFrom(run, dataAt)) return;

  // A trial: what it says is dropped unless it brings the entry out whole and named.
  zsTrial(true);
  run.recordAt = at;
  funcRecoverEntryAt(run, entry);
  bool whole = entry.counted == Counted::kIntact;
  if (whole) whole = funcCloseEntry(run, entry) == kStatusOk;
  zsTrial(false);
  if (!whole) {
    run.out.discard();
    // An entry that stays encrypted is counted as such, whether the walk met it or not.
    if (entry.counted == Counted::kEncrypted) run.encryptedUnread++;
    // Named already where the walk met it under this name.
    const uint64_t hash = funcNameHash(name.get());
    if ((!seen.met && !run.witness.metName(hash)) || (seen.met && seen.nameHash != hash))
      sayLost(run, c, at, name.get(), seen.met && seen.countedDamaged, lostWhy);
    return;
  }
  // A consumer of entries cannot take back bytes handed to it, so the trial handed it none:
  // the entry, now proved, is read again for it.
  if (run.consumer && !deliverAgain(run, at, dataAt, name.get(), makeEntry(), &entry)) return;
  ZS_ERR("[%s,%d]Recovered through the central directory[%s]\n", ZS_NAME(name.get()));
  // The entry is the central record's: its fields, its CRC-32 and size.
  entry.hdr = c.hdr;
  entry.outcome = Outcome::kNone;
  entry.reason.clear();
  entry.note(Outcome::kCentral, nullptr);
  entry.failed = false;
  entry.tally(c.hdr.crc32, c.hdr.uncompSize);
  entry.lost.clear();
  entry.wrote = run.mode.writes;
  funcEndEntry(run, entry);
  if (seen.countedDamaged && run.damaged > 0) run.damaged--;
  run.throughCentral++;
  if (run.mode.writes) run.meta.apply(c.fixed, c.length() - 4, run.keepSpecialBits);
}

}  // namespace

void funcWitnessName(Run& run, const unsigned char* rec, size_t avail) {
  CentralRecord c;
  // The extra field may lie beyond what could be peeked: the name is then settled without it.
  if (!funcParseCentralRecord(rec, avail, &c)) {
    if (avail < 42 + size_t{getLe16(rec + 24)}) return;
    c.hdr.extraLen = 0;
    c.commentLen = 0;
    if (!funcParseCentralRecord(rec, 42 + size_t{getLe16(rec + 24)}, &c)) return;
  }
  if (c.hdr.nameLen == 0) return;
  LFileHdr hdr = c.hdr;
  Block name = settledName(c, &hdr, c.extra, c.hdr.extraLen);
  if (hdr.nameLen == 0 || run.witness.intactName(name.get()) || funcPassedOver(run, name.get())) return;
  // Offsets that count from the archive's own start, behind a program, are not the walk's:
  // the names then still tell, and only a name nothing of the walk stands for is lost.
  const CentralWitness::Seen seen = run.witness.seen(c.localOffset);
  if (seen.met && seen.nameHash == funcNameHash(name.get())) return;
  if (!seen.met && run.witness.metName(funcNameHash(name.get()))) return;
  // Where the walk kept the bytes its header was in, the entry is tried from them once the
  // walk has ended.
  if (run.mode.recover && c.length() - 4 <= avail && run.witness.held(c.localOffset, kLocalFixed)) {
    std::vector<unsigned char> whole = {'P', 'K', 1, 2};
    whole.insert(whole.end(), rec, rec + (c.length() - 4));
    if (run.witness.holdRecord(whole.data(), whole.size())) return;
  }
  sayLost(run, c, c.localOffset, name.get(), seen.met && seen.countedDamaged, "named by the central directory");
}

namespace {

// The central directory read record after record in large pieces at their offsets, the
// archive's reader left where it is: one read serves the records of a piece.
class RecordCursor {
 public:
  explicit RecordCursor(const ArchiveReader& fin) : fin_(fin), buf_(new unsigned char[kPiece]) {}
  // The n bytes at `at`, or nullptr where the file does not hold them.
  const unsigned char* at(uint64_t at, size_t n) {
    if (at < from_ || at - from_ + n > len_) {
      const int64_t got = fin_.readAt(at, buf_.get(), kPiece);
      from_ = at;
      len_ = got < 0 ? 0 : static_cast<size_t>(got);
      if (n > len_) return nullptr;
    }
    return buf_.get() + (at - from_);
  }

 private:
  static constexpr size_t kPiece = size_t{1} << 18;  // more than the largest record (46 + 3 x 65535 bytes)
  const ArchiveReader& fin_;
  std::unique_ptr<unsigned char[]> buf_;
  uint64_t from_ = 0;
  size_t len_ = 0;
};

}  // namespace

void funcWitnessPass(Run& run) {
  if (run.outputLimited) return;
  if (!run.fin.seekable()) {
    // Through a pipe: the entries whose records named them inside the bytes the walk kept
    // (which the trials read, and no longer add to).
    run.witness.stopHolding();
    for (const std::vector<unsigned char>& rec : run.witness.heldRecords()) {
      CentralRecord c;
      if (funcParseCentralRecord(rec.data() + 4, rec.size() - 4, &c)) tryRecord(run, c, 0, "named by the central directory");
      if (run.outputLimited) return;
    }
    return;
  }
  // A walk that got every entry out intact, skipped nothing and read the end record met every
  // entry the central directory could name.
  if (run.damaged == 0 && run.skipped == 0 && run.endRecordLast) return;
  int64_t shift = 0;
  bool first = true;
  RecordCursor records(run.fin);
  for (const auto& [from, to] : run.witness.spans()) {
    for (uint64_t at = from; at + kCentralFixed <= to;) {
      const unsigned char* fixed = records.at(at, kCentralFixed);
      if (!fixed || getLe32(fixed) != kSigCentralHdr) break;
      const size_t len = kCentralFixed + getLe16(fixed + 28) + getLe16(fixed + 30) + getLe16(fixed + 32);
      const unsigned char* rec = records.at(at, len);
      CentralRecord c;
      if (!rec || !funcParseCentralRecord(rec + 4, len - 4, &c)) break;
      if (first) shift = offsetShift(run, c);
      first = false;
      tryRecord(run, c, shift);
      at += len;
      if (run.outputLimited) return;
    }
  }
}
