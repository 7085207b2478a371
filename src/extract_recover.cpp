// extract_recover.cpp - recovery's reading of an entry (r and t): every byte decoded is kept,
// the CRC-32 checked, the tail after deflate damage recovered where it can be, the entry counted
// intact or damaged, and the walk moved to where the next record begins.
#include <cinttypes>
#include <cstring>
#include <string>

#include "decrypt.h"
#include "extract_rooms.h"
#include "tail_recovery.h"

void sayDamaged(Entry& entry, const char* why) {
  ZS_ERR("[%s,%d]Damaged entry, %s[%s]\n", why, ZS_NAME(entry.nm()));
  entry.counted = Counted::kDamaged;
  Outcome o = strcmp(why, "data cut short") == 0 ? Outcome::kCut
              : strcmp(why, "not written") == 0  ? Outcome::kNotWritten
                                                 : Outcome::kDamaged;
  entry.note(o, why);
}

namespace {

// A file whose write failed keeps what was written under its name: the line says how much of
// it there is (of how much, where the header gives the size).
void sayNotWritten(Run& run, Entry& entry, const LFileHdr& hdr) {
  if (!run.out.isOpen()) return sayDamaged(entry, "not written");
  char why[96];
  if (funcIsStreamed(hdr))
    snprintf(why, sizeof why, "not written, cut at %" PRIu64 " bytes", run.out.written());
  else
    snprintf(why, sizeof why, "not written, cut at %" PRIu64 " of %" PRIu64 " bytes", run.out.written(),
             funcDeclaredSize(hdr));
  sayDamaged(entry, why);
}

// After damage in an entry that gave its sizes: where those sizes say the next record
// begins, when one plausibly begins there. Otherwise the search starts from the damage,
// whose bytes are still held when the gap fits in the input buffer.
int resumeAtSizes(Run& run, uint64_t expected) {
  uint64_t here = run.fin.offset();
  int64_t size = run.fin.sizeIfKnown();
  if (expected < here || (size >= 0 && expected > static_cast<uint64_t>(size))) return kStatusDamaged;
  int64_t gap = static_cast<int64_t>(expected - here);
  bool held = gap <= kBufSize;
  if (held) {
    int64_t got = run.fin.read(run.gcInFileData, gap);
    if (got < gap) {
      if (got > 0) run.fin.unread(run.gcInFileData, got);
      return kStatusDamaged;
    }
  } else {
    int status = funcSkipEntryData(run, gap - kSyntheticLen);
    if (status) return status;
  }
  if (funcPlausibleHere(run, false) == 1) return kStatusOk;
  if (held && gap > 0) run.fin.unread(run.gcInFileData, gap);
  return kStatusDamaged;
}

// A stored entry whose size runs past the end of the archive, or differs from its
// uncompressed size: the size is not to be trusted, so the data runs to the next plausible
// record (or to the end, for a cut archive).
int recoverStoredOfUnknownLength(Run& run, Entry& entry, const LFileHdr& hdr, const char* why) {
  uint32_t crc = 0;
  int64_t got = funcScanForward(run, &entry, &crc);
  if (got < 0) return kStatusFail;
  // Whole only when the bytes found are as many as one of the sizes says, and theirs is the CRC-32.
  bool sized = static_cast<uint64_t>(got) == hdr.uncompSize || static_cast<uint64_t>(got) == hdr.compSize;
  if (crc == hdr.crc32 && sized && !entry.notWritten) entry.counted = Counted::kIntact;
  else sayDamaged(entry, entry.notWritten ? "not written" : why);
  return kStatusOk;
}

// A size 1 to 3 bytes too large leaves the next record's first bytes at the end of the
// entry's last chunk, which is still held: the walk may resume there.
int resumeNearSizes(Run& run, int64_t chunk_len, bool firstChunk, bool mapped) {
  if (funcPlausibleHere(run, false) == 1 || funcDescriptorHere(run)) return kStatusOk;
  int64_t held = chunk_len - (firstChunk ? kSyntheticLen : 0);
  const uint64_t here = run.fin.offset();
  for (int64_t k = 1; k <= 3 && k <= held; k++) {
    // A chunk written from mapped pages left none of its bytes in memory: the file is read
    // again from k bytes back.
    if (mapped) {
      if (run.fin.rewindTo(here - static_cast<uint64_t>(k)) != 0) break;
      if (funcPlausibleHere(run, false) == 1) return kStatusOk;
      if (run.fin.rewindTo(here) != 0) break;
      continue;
    }
    unsigned char* at = run.gcInFileData + chunk_len - k;
    if (run.fin.unread(at, k) != 0) break;
    if (funcPlausibleHere(run, false) == 1) return kStatusOk;
    run.fin.read(at, k);  // served from where they lie: the position is as before
  }
  return kStatusDamaged;
}

// Damage in deflate data costs only the blocks it falls in: the output after it, decoded from
// the next sound block, is written where it belongs, and the line says what was recovered.
bool recoverTail(Run& run, Entry& entry, const LFileHdr& hdr, const DecodedEntry& e, bool decoderFailed,
                 const char* why) {
  TailRecovery r;
  if (!funcRecoverTail(run, entry, hdr, e, decoderFailed, &r)) return false;
  if (r.writeFailed) {
    entry.notWritten = true;
    sayDamaged(entry, "not written");
    return true;
  }
  const char* name = entry.nm();
  if (!r.placed) {
    ZS_ERR("[%s,%d]Damaged entry, %s, %" PRIu64 " bytes recovered after the damage, placed after the first %" PRIu64
           " bytes[%s]\n",
           why, r.recovered, r.prefix, ZS_NAME(name));
  } else {
    std::string lost;
    for (const auto& span : r.lost)
      lost += (lost.empty() ? ", bytes " : ", ") + std::to_string(span.first) + "-" + std::to_string(span.second);
    if (!lost.empty()) lost += " lost";
    ZS_ERR("[%s,%d]Damaged entry, %s, %" PRIu64 " of %" PRIu64 " bytes recovered%s[%s]\n", why, r.recovered,
           r.declared, lost.c_str(), ZS_NAME(name));
  }
  entry.counted = Counted::kDamaged;
  entry.note(Outcome::kPartial, why);
  entry.lost.insert(entry.lost.end(), r.lost.begin(), r.lost.end());
  return true;
}

// An entry that gave its sizes, in recovery: as extraction, but every byte decoded is kept,
// the CRC-32 is checked, and damage is followed by the move to the next record. A stored
// entry whose size runs past the end of the archive, or differs from its uncompressed size:
// the size is not to be trusted, so the data runs to the next plausible record (or to the
// end, for a cut archive).
int recoverSized(Run& run, Entry& entry, const LFileHdr& hdr) {
  const uint64_t dataStart = entry.dataAt;
  int64_t size = run.fin.sizeIfKnown();
  bool plainStored = hdr.method == 0 && !entry.crypt;  // encrypted, its sizes differ by the header
  if (plainStored && size >= 0 && dataStart + hdr.compSize > static_cast<uint64_t>(size))
    return recoverStoredOfUnknownLength(run, entry, hdr, "size runs past the end");
  if (plainStored && hdr.compSize != hdr.uncompSize) return recoverStoredOfUnknownLength(run, entry, hdr, "sizes disagree");
  Tally tally;
  tally.bound = funcDeclaredSize(hdr);
  DecodedEntry e;
  e.dataStart = dataStart;
  int status = funcDecodeSized(run, entry, hdr, tally, false, &e);
  if (entry.deflateEnded) {
    // The deflate data ended before the size said: the size is wrong, the data may be whole.
    if (tally.crc != hdr.crc32) sayDamaged(entry, "CRC-32 differs");
    else entry.counted = Counted::kIntact;
    return funcPlausibleHere(run, false) == 1 ? kStatusOk : kStatusDamaged;
  }
  if (status == kStatusOk && e.ended) {
    status = skipRestOfData(run, e.consumed, hdr.compSize);  // data after the end of the decoder's stream
    e.cut = status != kStatusOk;
  }
  const char* why = e.cut && status < 0         ? "read failed"
                    : e.cut                     ? "data cut short"
                    : status == kStatusDamaged  ? (hdr.method == kMethodDeflate ? "inflate error" : "decoding error")
                    : status == kStatusOver     ? "more data than declared"
                    : status != kStatusOk       ? "not written"
                    : entry.authFailed          ? "authentication failed"
                                                : nullptr;
  if (why) {
    bool wrongData = status == kStatusDamaged || (status == kStatusOver && !run.outputLimited);
    if (status != kStatusOk && !e.cut && status != kStatusDamaged && status != kStatusOver) sayNotWritten(run, entry, hdr);
    else if (!wrongData || !recoverTail(run, entry, hdr, e, status == kStatusDamaged, why)) sayDamaged(entry, why);
    return e.cut && status > 0 ? kStatusShort : resumeAtSizes(run, dataStart + hdr.compSize);
  }
  uint32_t want = funcExpectedCrc(run, hdr, true);
  if (entry.crypt && entry.crypt->crcUnused()) want = tally.crc;  // AE-2 carries no CRC-32
  entry.tally(tally.crc, tally.size);
  if (tally.crc != want) {
    if (!recoverTail(run, entry, hdr, e, false, "CRC-32 differs")) sayDamaged(entry, "CRC-32 differs");
    funcSayPasswordMayBeWrong(entry);
  } else if (tally.bound != kNoBound && tally.size < tally.bound) sayDamaged(entry, "less data than declared");
  else if (entry.notWritten) sayNotWritten(run, entry, hdr);
  else entry.counted = Counted::kIntact;
  return resumeNearSizes(run, e.chunkLen, e.consumed == e.chunkLen, e.mapped);
}

int recoverStreamed(Run& run, Entry& entry, const LFileHdr& hdr) {
  bool mismatch = false;
  int status = funcExtractStreamed(run, entry, hdr, true, &mismatch);
  // Decoded data that ran on to the end of the archive past a record was damaged, not cut: the
  // walk goes on at that record (the central directory among them). Stored data is left as it
  // is: an archive stored inside it has records of its own.
  if (status == kStatusShort && hdr.method != kMethodStored && !entry.notWritten && !run.outputLimited &&
      resumeInsideData(run)) {
    sayDamaged(entry, "no end before the next record");
    return kStatusDamaged;
  }
  bool damaged = status == kStatusDamaged || (status == kStatusOk && mismatch);
  if (status == kStatusDamaged) sayDamaged(entry, hdr.method == kMethodDeflate ? "inflate error" : "decoding error");
  else if (entry.notWritten || run.outputLimited) sayNotWritten(run, entry, hdr);
  else if (status) sayDamaged(entry, "data cut short");
  else if (entry.authFailed) sayDamaged(entry, "authentication failed");
  else if (mismatch) sayDamaged(entry, "descriptor disagrees");
  else entry.counted = Counted::kIntact;
  if (damaged && !run.outputLimited && resumeInsideData(run)) return kStatusDamaged;
  return status;
}

// An encrypted entry in recovery: as any entry of its real method once the password fits.
int recoverEncrypted(Run& run, Entry& entry) {
  LFileHdr plain;
  EntryCrypt c;
  bool open = false;
  int status = funcOpenEncrypted(run, entry, &plain, &c, &open);
  if (!open) return status;
  CryptScope scope(entry, c);
  return funcIsStreamed(plain) ? recoverStreamed(run, entry, plain) : recoverSized(run, entry, plain);
}

// One entry in recovery, told by its local header; its data is read past wherever it is
// not extracted.
int recoverEntry(Run& run, Entry& entry) {
  const LFileHdr& hdr = entry.hdr;
  char* nm = entry.nm();
  if (funcPassedOver(run, nm)) return readPastData(run, entry, hdr);
  EntryKind kind = funcEntryKind(hdr, nm);
  switch (kind) {
    case EntryKind::kZip64:
      funcSayNotExtracted(entry, kind, hdr);
      sayDamaged(entry, "not extracted");
      return hdr.compSize == kZip64Marker ? kStatusDamaged : readPastData(run, entry, hdr);
    case EntryKind::kNotAFile:
    case EntryKind::kNoName:
    case EntryKind::kUnknownMethod:
      funcSayNotExtracted(entry, kind, hdr);
      sayDamaged(entry, "not extracted");
      return readPastData(run, entry, hdr);
    case EntryKind::kNoData:
      sayDamaged(entry, "no data");
      return kStatusOk;
    default:
      break;
  }
  if (funcRefuseLinkedPath(run, entry)) {
    sayDamaged(entry, "not extracted");
    return readPastData(run, entry, hdr);
  }
  switch (kind) {
    case EntryKind::kEncrypted:
      return recoverEncrypted(run, entry);
    case EntryKind::kDirectory: {
      bool made = funcMakeDir(run, entry) == kStatusOk;
      int status = readPastData(run, entry, hdr);
      if (made) entry.counted = Counted::kIntact;
      else sayDamaged(entry, "not written");
      return status;
    }
    case EntryKind::kEmptyFile:
      if (funcExecuteWriteFile(run, nm, 1, run.gcOutFileData, 0) != 0) sayDamaged(entry, "not written");
      else if (hdr.crc32 != 0) sayDamaged(entry, "CRC-32 differs");
      else entry.counted = Counted::kIntact;
      return kStatusOk;
    case EntryKind::kStreamed:
      return recoverStreamed(run, entry, hdr);
    default:
      return recoverSized(run, entry, hdr);
  }
}

}  // namespace

int funcRecoverEntryAt(Run& run, Entry& entry) { return recoverEntry(run, entry); }

int funcRecoverLocalFileData(Run& run, Entry& entry) {
  int status = recoverEntry(run, entry);
  funcEndRecoveredEntry(run, entry);
  return status;
}

void funcEndRecoveredEntry(Run& run, Entry& entry) {
  funcEndEntry(run, entry);
  const bool intact = entry.counted == Counted::kIntact;
  run.witness.noteEntry(entry.headerAt, intact, entry.counted == Counted::kDamaged, entry.nm());
  if (intact) run.witness.noteIntactName(entry.nm());
}
