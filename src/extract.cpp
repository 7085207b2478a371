// extract.cpp - what an entry is and whether it is extracted: its kind told by its local
// header, the options that pass it over, the refusals; and the drivers of extraction (d, h,
// p), which hand its data to the sized or the streamed reader. Names arrive confined. The
// chunk loop, the writes and recovery are rooms of their own (extract_*.cpp).
#include "extract.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <string>

#include "decrypt.h"
#include "extract_rooms.h"
#include "outtree.h"

bool funcCanDecode(uint16_t method) {
  switch (method) {
    case kMethodStored: case kMethodDeflate: case kMethodDeflate64: case kMethodBzip2: case kMethodLzma:
    case kMethodZstdOld: case kMethodZstd: case kMethodXz: return true;
    default: return false;
  }
}

namespace {

// LZMA data whose sizes follow it and that has no end marker has no end a decoder can find.
bool decodable(const LFileHdr& hdr) {
  if (!funcCanDecode(hdr.method)) return false;
  return !(hdr.method == kMethodLzma && funcIsStreamed(hdr) && !(hdr.flags & kFlagLzmaEndMarker));
}

}  // namespace

EntryKind funcEntryKind(const LFileHdr& hdr, const char* name) {
  bool streamed = funcIsStreamed(hdr);
  if ((hdr.compSize == kZip64Marker || hdr.uncompSize == kZip64Marker) && !streamed) return EntryKind::kZip64;
  // Recovery takes such a header for noise; extraction names it, even for a directory or an
  // empty file, so that both call the archive damaged.
  if (!knownMethod(hdr.method)) return EntryKind::kUnknownMethod;
  bool dirName = hdr.nameLen > 0 && name[hdr.nameLen - 1] == '/';
  if (dirName && !hdr.storedAsDir) return EntryKind::kNotAFile;
  if (dirName) return EntryKind::kDirectory;
  if (hdr.flags & kFlagEncrypted) return EntryKind::kEncrypted;
  if (!streamed && hdr.compSize == 0) {
    bool realSizes = !(hdr.flags & kFlagDescriptor);
    if (realSizes && hdr.uncompSize == 0 && hdr.nameLen > 0) return EntryKind::kEmptyFile;
    return EntryKind::kNoData;
  }
  if (hdr.nameLen == 0) return EntryKind::kNoName;
  if (!decodable(hdr)) return EntryKind::kUnknownMethod;
  return streamed ? EntryKind::kStreamed : EntryKind::kData;
}

void funcSayNotExtracted(Entry& entry, EntryKind kind, const LFileHdr& hdr) {
  const char* name = entry.nm();
  static const struct {
    EntryKind kind;
    Outcome outcome;
    const char* reason;
  } kOutcomes[] = {
      {EntryKind::kZip64, Outcome::kNotWritten, "ZIP64 sizes not supported"},
      {EntryKind::kNotAFile, Outcome::kRefusedPath, "the name names a directory"},
      {EntryKind::kEncrypted, Outcome::kEncrypted, nullptr},
      {EntryKind::kNoName, Outcome::kRefusedPath, "no usable name"},
      {EntryKind::kNoData, Outcome::kNotWritten, "no data"},
      {EntryKind::kUnknownMethod, Outcome::kSkippedMethod, nullptr},
  };
  for (const auto& o : kOutcomes)
    if (o.kind == kind) entry.note(o.outcome, o.reason);
  switch (kind) {
    case EntryKind::kZip64: ZS_ERR("[%s,%d]ZIP64 sizes not supported[%s]\n", ZS_NAME(name)); break;
    case EntryKind::kNotAFile: ZS_ERR("[%s,%d]File name names a directory, not extracted[%s]\n", ZS_NAME(name)); break;
    case EntryKind::kEncrypted: ZS_ERR("[%s,%d]Encrypted entry skipped[%s]\n", ZS_NAME(name)); break;
    case EntryKind::kNoName: ZS_ERR("[%s,%d]Entry without a usable name skipped\n"); break;
    case EntryKind::kNoData: ZS_ERR("[%s,%d]Entry without data, not extracted[%s]\n", ZS_NAME(name)); break;
    case EntryKind::kUnknownMethod:
      ZS_ERR("[%s,%d]Compression method %u not supported, not extracted[%s]\n", hdr.method, ZS_NAME(name));
      break;
    default: return;
  }
  entry.fail();
}

void funcSayPasswordMayBeWrong(const Entry& entry) {
  if (entry.crypt) ZS_ERR("[%s,%d]The entry is encrypted: the password may be wrong[%s]\n", ZS_NAME(entry.nm()));
}

bool funcPassedOver(Run& run, const char* name) {
  auto matches = [&](const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns)
      if (fnmatch(p.c_str(), name, 0) == 0) return true;
    return false;
  };
  bool included = run.opt.include.empty();
  for (size_t i = 0; i < run.opt.include.size(); i++) {
    if (fnmatch(run.opt.include[i].c_str(), name, 0) != 0) continue;
    included = true;
    if (i < run.includeMatched.size()) run.includeMatched[i] = true;
  }
  if (!included) return true;
  if (matches(run.opt.exclude)) return true;
  if (!run.opt.noOverwrite || !run.mode.writes) return false;
  struct stat st;
  return fstatat(run.dirs.root(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool funcRefuseLinkedPath(Run& run, Entry& entry) {
  if (!run.mode.writes || !outPathHasLink(run.dirs, entry.nm())) return false;
  ZS_ERR("[%s,%d]Symbolic link in the path, not extracted[%s]\n", ZS_NAME(entry.nm()));
  entry.fail();
  entry.note(Outcome::kRefusedPath, "symbolic link in the path");
  return true;
}

namespace {

int sayCutShort(Entry& entry) {
  entry.note(Outcome::kCut, "data cut short");
  ZS_ERR("[%s,%d]Entry cut short[%s]\n", ZS_NAME(entry.nm()));
  return kStatusShort;
}

// Every method through the one chunk loop; a sound entry leaves the archive on the byte after
// its data (and its descriptor), its output checked against its CRC-32 and size.
int extractEntryData(Run& run, Entry& entry, const LFileHdr& hdr) {
  Tally tally;
  tally.bound = funcDeclaredSize(hdr);
  DecodedEntry e;
  int status = funcDecodeSized(run, entry, hdr, tally, false, &e);
  // The deflate data ended before the size did: the output is all there is of the entry.
  if (entry.deflateEnded) funcCheckEntry(run, entry, hdr, tally, false);
  if (status == kStatusResync) return kStatusOk;
  if (status == kStatusOver) return run.outputLimited ? kStatusFail : skipRestOfData(run, e.consumed, hdr.compSize);
  if (status == kStatusOk && e.ended) status = skipRestOfData(run, e.consumed, hdr.compSize);
  if (status == kStatusDamaged) return skipRestOfData(run, e.consumed, hdr.compSize);  // encrypted: said
  if (status > 0) return sayCutShort(entry);
  if (status == kStatusOk) funcCheckEntry(run, entry, hdr, tally, true);
  return status;
}

// An encrypted entry whose password fits goes the way of any entry of its real method.
int extractEncrypted(Run& run, Entry& entry) {
  LFileHdr plain;
  EntryCrypt c;
  bool open = false;
  int status = funcOpenEncrypted(run, entry, &plain, &c, &open);
  if (!open) return status;
  if (funcRefuseLinkedPath(run, entry)) return readPastData(run, entry, entry.hdr);
  CryptScope scope(entry, c);
  if (!funcIsStreamed(plain)) return extractEntryData(run, entry, plain);
  bool mismatch = false;
  status = funcExtractStreamed(run, entry, plain, true, &mismatch);
  if (status == kStatusShort) return sayCutShort(entry);
  return status == kStatusResync ? kStatusOk : status;
}

// One entry, its kind told by its local header.
int extractEntry(Run& run, Entry& entry) {
  const LFileHdr& hdr = entry.hdr;
  char* nm = entry.nm();
  if (funcPassedOver(run, nm)) return readPastData(run, entry, hdr);
  EntryKind kind = funcEntryKind(hdr, nm);
  switch (kind) {
    case EntryKind::kZip64:  // without its compressed size, its data cannot be found, nor what follows
      funcSayNotExtracted(entry, kind, hdr);
      return hdr.compSize == kZip64Marker ? kStatusFail : readPastData(run, entry, hdr);
    case EntryKind::kDirectory:
      if (!funcRefuseLinkedPath(run, entry)) funcMakeDir(run, entry);
      return readPastData(run, entry, hdr);
    case EntryKind::kEncrypted:
      return extractEncrypted(run, entry);
    case EntryKind::kNotAFile:
    case EntryKind::kNoName:
    case EntryKind::kUnknownMethod:
      funcSayNotExtracted(entry, kind, hdr);
      return readPastData(run, entry, hdr);
    case EntryKind::kNoData:
      funcSayNotExtracted(entry, kind, hdr);
      return kStatusOk;
    default:
      break;
  }
  if (funcRefuseLinkedPath(run, entry)) return readPastData(run, entry, hdr);
  if (kind == EntryKind::kEmptyFile) {
    int status = funcExecuteWriteFile(run, nm, 1, run.gcOutFileData, 0);
    if (status == kStatusOk) funcCheckEntry(run, entry, hdr, Tally{}, false);  // a CRC-32 of nothing is 0
    return status;
  }
  if (kind == EntryKind::kData) return extractEntryData(run, entry, hdr);
  bool mismatch = false;
  int status = funcExtractStreamed(run, entry, hdr, true, &mismatch);
  if (status == kStatusShort) return sayCutShort(entry);
  return status == kStatusResync ? kStatusOk : status;
}

}  // namespace

int funcExtractLocalFile(Run& run, Entry& entry) {
  int status = extractEntry(run, entry);
  int named = funcEndEntry(run, entry);
  return status ? status : named;
}
