// extract_streamed.cpp - the data of an entry whose sizes follow it: decoded to its stream's
// end (stored data to the first descriptor that proves it), then its data descriptor read and
// held against what the data gave.
#include <cinttypes>
#include <memory>

#include "decrypt.h"
#include "extract_rooms.h"
#include "fastpath.h"

namespace {

// Says what in a descriptor disagrees with the data; true when something does.
bool sayMismatch(Entry& entry, const DescriptorLayout& d, const unsigned char* fields, const StreamTotals& t) {
  uint32_t crc = getLe32(fields);
  uint64_t comp = d.size(fields + 4);
  uint64_t uncomp = d.size(fields + 4 + d.sizeLen);
  char what[200];
  int len = 0;
  if (crc != t.crc)
    len += snprintf(what + len, sizeof what - len, ", CRC-32 %08x (data %08x)", crc, t.crc);
  if (comp != t.compSize)
    len += snprintf(what + len, sizeof what - len, ", compressed size %" PRIu64 " (data %" PRIu64 ")", comp, t.compSize);
  if (uncomp != t.uncompSize)
    len += snprintf(what + len, sizeof what - len, ", uncompressed size %" PRIu64 " (data %" PRIu64 ")", uncomp,
                    t.uncompSize);
  if (len == 0) return false;
  ZS_ERR("[%s,%d]Data descriptor disagrees: %s[%s]\n", what + 2, ZS_NAME(entry.nm()));
  entry.fail();
  entry.note(Outcome::kDamaged, "descriptor disagrees");
  return true;
}

// After the data, the bytes up to the next local header, when no descriptor is there.
int resyncForward(Run& run, Entry& entry) {
  if (run.mode.recover) return kStatusDamaged;
  ChunkFeed feed(run);
  int status = feed.fillRest();
  if (status) return status;
  return resyncAt(run, entry, feed.filled());
}

// The descriptor after a streamed entry's deflate data. Its signature is optional, and the
// CRC-32 may happen to look like one, so the reading that agrees with the data wins; with
// neither, a signature or a matching compressed size still marks a descriptor whose values
// differ. Without even that there is no descriptor, which is damage: the walk moves on to a
// local header found in the next chunk.
int readStreamedDescriptor(Run& run, Entry& entry, bool zip64, const StreamTotals& t, bool* mismatch) {
  const char* name = entry.nm();
  DescriptorLayout d(zip64);
  // Read where the data's last bytes left off in the buffer, when there is room, so that the
  // data and its descriptor stay one run of bytes that recovery can move back into.
  int64_t after = 0;
  int64_t held = run.fin.heldFrom(run.gcInFileData, &after);
  unsigned char* b = held >= 0 && held + d.signedLen() <= kBufSize ? run.gcInFileData + held : run.gcInFileData;
  int64_t got = run.fin.read(b, d.signedLen());
  if (got < 0) return sayChunkRead(got, d.signedLen());
  bool sig = got >= 4 && getLe32(b) == kSigDataDescriptor;
  int64_t needed = sig ? d.signedLen() : d.plainLen();
  if (got < needed) return sayChunkRead(got, needed);  // the archive ends inside it
  int64_t used;
  if (sig && agrees(d, b + 4, t)) {
    used = d.signedLen();
  } else if (agrees(d, b, t)) {
    used = d.plainLen();
  } else if (sig) {
    used = d.signedLen();
    *mismatch = sayMismatch(entry, d, b + 4, t);
  } else if (d.size(b + 4) == t.compSize) {
    used = d.plainLen();
    *mismatch = sayMismatch(entry, d, b, t);
  } else {
    if (run.fin.unread(b, got) != 0) return kStatusFail;
    ZS_ERR("[%s,%d]No data descriptor after the data[%s]\n", ZS_NAME(name));
    entry.fail();
    entry.note(Outcome::kDamaged, "no data descriptor");
    *mismatch = true;
    return resyncForward(run, entry);
  }
  return run.fin.unread(b + used, got - used) == 0 ? kStatusOk : kStatusFail;
}

// Stored data of unknown length ends at the first descriptor whose compressed size is the
// number of bytes since the data began and whose CRC-32 is theirs, and which the next
// record's "PK" or the end of the archive follows (12 zero bytes are a descriptor of nothing,
// so data that holds them would end there). The data is written as it is scanned, a chunk at
// a time; a descriptor may straddle two chunks, so the last bytes of a full chunk are handed
// back and read again at the start of the next one.
int copyStreamedStored(Run& run, Output& out, bool zip64, bool opaque, StreamTotals* t) {
  DescriptorLayout d(zip64);
  const int64_t lookahead = d.signedLen() + 2;
  uint64_t done = 0;  // data bytes in earlier chunks
  for (;;) {
    ChunkFeed feed(run);
    int64_t crcAt = 0;  // t->crc covers the data up to here in this chunk
    int64_t p = 0;
    int64_t descLen = 0;
    for (;; p++) {
      while (p + lookahead > feed.filled() && feed.canGrow())
        if (feed.more() < 0) return kStatusFail;
      int64_t avail = feed.filled() - p;
      if (avail < lookahead && feed.filled() == kBufSize) break;  // the chunk is full
      if (avail < d.plainLen()) {
        // Recovery keeps what came, less the last bytes, which may be a cut descriptor.
        if (run.mode.recover && out.write) writeStored(run, out.name, out.create, static_cast<int64_t>(done) + p, run.gcInFileData, p);
        return feed.sayCut();
      }
      const unsigned char* b = run.gcInFileData + p;
      uint64_t here = done + static_cast<uint64_t>(p);
      if (d.sizeLen == 4) here &= 0xffffffffu;
      // Here fewer bytes than the lookahead mean the archive ends: it may end inside the "PK".
      auto followed = [&](int64_t len) {
        return avail == len || (avail > len && b[len] == 'P' && (avail == len + 1 || b[len + 1] == 'K'));
      };
      // Data that is not the entry's own bytes (compressed or encrypted by a method the tool
      // cannot decode) has no CRC-32 to match: its descriptor is known by the compressed size
      // and the record that follows. Stored data's descriptor also matches the CRC-32, and then
      // needs no record after it (a stray byte there must not make the entry swallow the rest).
      bool anyUncomp = opaque;
      bool signedSizes = avail >= d.signedLen() && getLe32(b) == kSigDataDescriptor && d.size(b + 8) == here &&
                         (anyUncomp || d.size(b + 8 + d.sizeLen) == here);
      bool plainSizes = d.size(b + 4) == here && (anyUncomp || d.size(b + 4 + d.sizeLen) == here);
      bool signedFollowed = signedSizes && followed(d.signedLen());
      bool plainFollowed = plainSizes && followed(d.plainLen());
      if (opaque) {
        descLen = signedFollowed ? d.signedLen() : plainFollowed ? d.plainLen() : 0;
        if (descLen) break;
        continue;
      }
      if (here == 0) signedSizes = signedFollowed, plainSizes = plainFollowed;  // 12 zero bytes
      if (!signedSizes && !plainSizes) continue;
      t->crc = crc32Update(t->crc, run.gcInFileData + crcAt, static_cast<size_t>(p - crcAt));
      crcAt = p;
      if (signedSizes && getLe32(b + 4) == t->crc) descLen = d.signedLen();
      else if (plainSizes && getLe32(b) == t->crc) descLen = d.plainLen();
      if (descLen) break;
    }
    if (!opaque) t->crc = crc32Update(t->crc, run.gcInFileData + crcAt, static_cast<size_t>(p - crcAt));
    if (out.write) {
      int status = writeStored(run, out.name, out.create, static_cast<int64_t>(done) + p, run.gcInFileData, p);
      if (status) return status;
      out.create = false;
    }
    done += static_cast<uint64_t>(p);
    int64_t next = p + descLen;
    if (run.fin.unread(run.gcInFileData + next, feed.filled() - next) != 0) {
      ZS_ERR("[%s,%d]]rewind file error\n");
      return kStatusFail;
    }
    if (descLen) {
      t->compSize = t->uncompSize = done;
      return kStatusOk;
    }
  }
}

// A streamed AES entry's authentication code follows the end of its data.
int takeStreamedTrailer(Run& run, Entry& entry, Decoder& dec, uint64_t* taken) {
  size_t len = dec.trailerLen();
  if (len == 0) return kStatusOk;
  unsigned char code[16];
  int64_t got = run.fin.read(code, static_cast<int64_t>(len));
  if (got != static_cast<int64_t>(len)) return sayChunkRead(got, static_cast<int64_t>(len));
  dec.takeTrailer(code);
  *taken += len;
  if (!dec.authentic()) entry.authFailed = true;
  return kStatusOk;
}

// A streamed entry's data ends where its decoder says its stream ends; the bytes read past
// that end are handed back for the descriptor and the next record.
int decodeStreamed(Run& run, const LFileHdr& hdr, Output& out, StreamTotals* t) {
  Entry& entry = out.entry;
  std::unique_ptr<Decoder> dec = makeDecoder(run, entry, hdr, out.name);
  if (!dec) return kStatusFail;
  Tally tally;
  out.tally = &tally;
  out.dec = dec.get();
  out.method = hdr.method;
  if (hdr.method != kMethodDeflate) out.blockSize = kDecodedBlock;
  DecodeIo io;
  uint64_t taken = 0;
  bool end = false;
  int status = kStatusOk;
  while (status == kStatusOk && !end) {
    ChunkFeed feed(run);
    io.avail_in = 0;
    status = funcExecuteDecompress(run, out, io, 0, &feed, &end);
    taken += static_cast<uint64_t>(feed.filled()) - io.avail_in;
  }
  if (status == kStatusOk) {
    t->crc = tally.crc;
    t->compSize = taken;
    t->uncompSize = tally.size;
    if (run.fin.unread(const_cast<unsigned char*>(io.next_in), static_cast<int64_t>(io.avail_in)) != 0) {
      ZS_ERR("[%s,%d]]rewind file error\n");
      status = kStatusFail;
    }
  }
  if (status == kStatusOk) status = takeStreamedTrailer(run, entry, *dec, &t->compSize);
  if (entry.crypt && entry.crypt->crcUnused()) t->crc = 0;  // as AE-2's descriptor gives it
  int ended = endDecoder(*dec);
  return ended ? ended : status;
}

}  // namespace

bool funcIsStreamed(const LFileHdr& hdr) {
  return (hdr.flags & kFlagDescriptor) && (hdr.compSize == 0 || (hdr.compSize == kZip64Marker && hdr.zip64));
}

int funcExtractStreamed(Run& run, Entry& entry, const LFileHdr& hdr, bool write, bool* mismatch, uint64_t* compSize,
                        uint64_t* uncompSize) {
  char* name = entry.nm();
  Output out{entry, name, write, true, nullptr, nullptr, hdr.method};
  StreamTotals t;
  // Data the tool does not decode (an unknown method, encryption) is only read past.
  bool opaque = (hdr.flags & kFlagEncrypted) || !funcCanDecode(hdr.method);
  int status;
  if (hdr.method == kMethodStored || opaque) {
    status = copyStreamedStored(run, out, hdr.zip64, opaque, &t);
  } else {
    status = kStatusOk;
    bool proved = funcFastStreamedFits(run, entry, hdr) && funcFastInflateStreamed(run, hdr, name, write, &t, &status);
    if (!proved && status == kStatusOk) {
      status = decodeStreamed(run, hdr, out, &t);
      if (status == kStatusOk) status = readStreamedDescriptor(run, entry, hdr.zip64, t, mismatch);
      if (status == kStatusOk && entry.authFailed) {
        if (!run.mode.recover) sayAuthFailed(entry);
        *mismatch = true;
      }
    }
  }
  if (compSize) *compSize = t.compSize;
  if (uncompSize) *uncompSize = t.uncompSize;
  if (status == kStatusOk && !opaque) entry.tally(t.crc, t.uncompSize);
  return status;
}

// The data of an entry that creates no file: read past, chunk by chunk, or for a streamed
// entry to the end of its data and descriptor.
int readPastData(Run& run, Entry& entry, const LFileHdr& hdr) {
  if (!funcIsStreamed(hdr)) return funcSkipEntryData(run, hdr.compSize);
  bool mismatch = false;
  int status = funcExtractStreamed(run, entry, hdr, false, &mismatch);
  return status == kStatusResync ? kStatusOk : status;
}
