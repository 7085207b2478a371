// list.cpp - listing mode: a line per entry, as the walk meets it, and a total. The walk and
// the readers are extraction's own; this file only says what they found.
#include "list.h"

#include "report.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "decoder.h"
#include "decrypt.h"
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
    // Methods the ZIP format names that the tool does not decode.
    case 1: return "shrink";
    case 2: case 3: case 4: case 5: return "reduce";
    case 6: return "implode";
    case 7: return "tokenize";
    case 10: return "dcl";
    case 18: return "terse";
    case 19: return "lz77";
    case 96: return "jpeg";
    case 97: return "wavpack";
    case 98: return "ppmd";
    case kMethodAes: return "aes";
    default: snprintf(buf, len, "method %u", method); return buf;
  }
}

// What the line says after the name: how the entry is encrypted and whether its method is
// one the tool cannot decode. A WinZip AES entry's header says method 99; its real method is
// in the AES extra field, and that is the method shown.
std::string entryNotes(const LFileHdr& hdr, const Block& extra, uint16_t* method) {
  std::string notes;
  *method = hdr.method;
  if (hdr.flags & kFlagEncrypted) {
    EntryCrypt c;
    bool aes = hdr.method == kMethodAes &&
               !funcEntryCrypt(hdr, reinterpret_cast<const unsigned char*>(extra.get()), hdr.extraLen, &c);
    if (aes) {
      *method = c.realMethod;
      notes = " (AES-" + std::to_string(64 + 64 * c.aesStrength) + " encrypted)";
    } else {
      notes = " (encrypted)";
    }
  }
  if (!funcCanDecode(*method)) notes += " (method not supported)";
  return notes;
}

// The local header's time, as MS-DOS keeps it: local time, 2-second steps, years from 1980.
void printEntry(const LFileHdr& hdr, const Block& extra, const char* name, uint64_t comp, uint64_t uncomp) {
  char buf[16];
  uint16_t method = 0;
  std::string notes = entryNotes(hdr, extra, &method);
  unsigned year = 1980 + (hdr.modDate >> 9), month = (hdr.modDate >> 5) & 0xF, day = hdr.modDate & 0x1F;
  unsigned hour = hdr.modTime >> 11, minute = (hdr.modTime >> 5) & 0x3F;
  printf("%10" PRIu64 "  %10" PRIu64 "  %-9s  %04u-%02u-%02u %02u:%02u  %s%s\n", uncomp, comp,
         methodWord(method, buf, sizeof buf), year, month, day, hour, minute, ZS_NAME(name), notes.c_str());
}

}  // namespace

int funcListLocalFileData(Run& run, Entry& entry) {
  const LFileHdr& hdr = entry.hdr;
  const Block& extra = entry.extra;
  int status = kStatusOk;
  uint64_t comp = hdr.compSize, uncomp = hdr.uncompSize;
  bool shown = !funcPassedOver(run, entry.nm());
  if (funcIsStreamed(hdr)) {
    // The sizes follow the data: known only once its end is found.
    bool mismatch = false;
    status = funcExtractStreamed(run, entry, hdr, false, &mismatch, &comp, &uncomp);
    if (status == kStatusResync) status = kStatusOk;
    if (status == kStatusOk && shown) printEntry(hdr, extra, entry.nm(), comp, uncomp);
  } else if (hdr.compSize == kZip64Marker) {
    funcSayNotExtracted(entry, EntryKind::kZip64, hdr);
    run.failed++;
    return kStatusFail;  // its data cannot be found, nor what follows it
  } else {
    if (shown) printEntry(hdr, extra, entry.nm(), comp, uncomp);
    status = funcSkipEntryData(run, static_cast<int64_t>(hdr.compSize));
  }
  if (shown) {
    if (status == kStatusOk) entry.note(Outcome::kListed, nullptr);
    funcEndEntry(run, entry);
  } else if (entry.failed) {
    run.failed++;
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
