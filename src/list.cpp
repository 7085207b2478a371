// list.cpp - listing mode: a line per entry, as the walk meets it, and a total. The walk and
// the readers are extraction's own; this file only says what they found.
#include "list.h"

#include "report.h"

#include <cinttypes>
#include <cstdio>

#include "decoder.h"
#include "extract.h"
#include "records.h"

namespace {

const char* methodWord(uint16_t method, char* buf, size_t len) {
  switch (method) {
    case kMethodStored: return "stored";
    case kMethodDeflate: return "deflate";
    case kMethodDeflate64: return "deflate64";
    case kMethodBzip2: return "bzip2";
    case kMethodLzma: return "lzma";
    case kMethodZstdOld:
    case kMethodZstd: return "zstd";
    case kMethodXz: return "xz";
    default: snprintf(buf, len, "method %u", method); return buf;
  }
}

// The local header's time, as MS-DOS keeps it: local time, 2-second steps, years from 1980.
void printEntry(const LFileHdr& hdr, const char* name, uint64_t comp, uint64_t uncomp) {
  char method[16];
  unsigned year = 1980 + (hdr.modDate >> 9), month = (hdr.modDate >> 5) & 0xF, day = hdr.modDate & 0x1F;
  unsigned hour = hdr.modTime >> 11, minute = (hdr.modTime >> 5) & 0x3F;
  printf("%10" PRIu64 "  %10" PRIu64 "  %-9s  %04u-%02u-%02u %02u:%02u  %s%s\n", uncomp, comp,
         methodWord(hdr.method, method, sizeof method), year, month, day, hour, minute, ZS_NAME(name),
         hdr.flags & kFlagEncrypted ? " (encrypted)" : "");
}

}  // namespace

int funcListLocalFileData(Run& run) {
  LFileHdr hdr;
  Block name;
  Block extra;
  int status = funcReadLFileHdr(run, hdr, name, extra);
  if (status) return status;
  uint64_t comp = hdr.compSize, uncomp = hdr.uncompSize;
  bool shown = !funcPassedOver(run, name.get());
  if (funcIsStreamed(hdr)) {
    // The sizes follow the data: known only once its end is found.
    bool mismatch = false;
    status = funcExtractStreamed(run, hdr, name.get(), false, &mismatch, &comp, &uncomp);
    if (status == kStatusResync) status = kStatusOk;
    if (status == kStatusOk && shown) printEntry(hdr, name.get(), comp, uncomp);
  } else if (hdr.compSize == kZip64Marker) {
    funcSayNotExtracted(run, EntryKind::kZip64, hdr, name.get());
    return kStatusFail;  // its data cannot be found, nor what follows it
  } else {
    if (shown) printEntry(hdr, name.get(), comp, uncomp);
    status = funcSkipEntryData(run, static_cast<int64_t>(hdr.compSize));
  }
  if (shown) {
    if (status == kStatusOk) funcReportOutcome(run, Outcome::kListed, nullptr);
    funcReportEnd(run, hdr, nullptr);
  }
  if (status || !shown) return status;
  run.listed++;
  run.listedComp += comp;
  run.listedUncomp += uncomp;
  return kStatusOk;
}

void funcListHeading() {
  printf("%10s  %10s  %-9s  %-16s  %s\n", "Length", "Size", "Method", "Modified", "Name");
  printf("----------  ----------  ---------  ----------------  ----\n");
}

void funcListTotal(const Run& run) {
  printf("----------  ----------                               ----\n");
  printf("%10" PRIu64 "  %10" PRIu64 "                               %" PRIu64 " %s\n", run.listedUncomp,
         run.listedComp, run.listed, run.listed == 1 ? "entry" : "entries");
}
