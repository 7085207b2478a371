// extract_sized.cpp - the data of an entry whose sizes its local header gives, chunk by chunk
// (the fast path first where it fits; stored data from the archive's mapped pages), and the
// checks of its output against its CRC-32 and declared size.
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "decrypt.h"
#include "extract_rooms.h"
#include "fastpath.h"

namespace {

void keepChunkTail(const Run& run, Entry& entry, int64_t chunk_len) {
  entry.chunkTailLen = minSize(chunk_len, sizeof entry.chunkTail);
  memcpy(entry.chunkTail, run.gcInFileData + chunk_len - entry.chunkTailLen, static_cast<size_t>(entry.chunkTailLen));
}

// Stored entries from this size on are written from the archive's pages mapped into memory,
// chunk by chunk, rather than read into the input buffer first.
constexpr uint64_t kMapFrom = 4 << 20;

// The next chunk of a stored entry, mapped on a thread of its own while the walk writes the
// one before: the walk's thread then only writes. Where there is no thread to be had, the
// chunk is mapped when it comes.
class MapAhead {
 public:
  explicit MapAhead(const ArchiveReader& fin) : fin_(fin) {}
  ~MapAhead() {
    wait();
    next_.unmap();
  }
  MapAhead(const MapAhead&) = delete;
  MapAhead& operator=(const MapAhead&) = delete;

  // Maps the n bytes at `offset` (the chunk after the one about to be written).
  void start(uint64_t offset, int64_t n) {
    wait();
    next_.unmap();
    try {
      thread_ = std::thread([this, offset, n] { next_ = fin_.mapAt(offset, n); });
    } catch (const std::exception&) {
    }
  }
  // What was mapped ahead, for the reader to take.
  MappedPages* pages() {
    wait();
    return &next_;
  }

 private:
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  const ArchiveReader& fin_;
  std::thread thread_;
  MappedPages next_;
};

// The entry's next chunk, as funcReadChunk would read it (the same length and count), mapped
// instead (or taken from what was mapped ahead): its data and in *n their length, or nullptr
// where it cannot be (the chunk is then read; where the archive ends inside it, the read says
// so).
const unsigned char* mapChunk(Run& run, int64_t& chunk_len, int64_t& consumed, uint64_t compSize, int64_t* n,
                              MapAhead& ahead) {
  const int64_t length = funcChunkLength(consumed, static_cast<int64_t>(compSize));
  *n = consumed == 0 ? length - kSyntheticLen : length;
  const unsigned char* p = run.fin.readMapped(*n, ahead.pages());
  if (!p) return nullptr;
  chunk_len = length;
  consumed += length;
  return p;
}

// A stored chunk written from mapped pages. Where the archive was cut under them, what the
// chunk put out is taken back (the file as it was before it, the tally too) and
// kStatusSourceLost comes back, without a word: the chunk is to be read instead.
int writeMappedChunk(Run& run, Entry& entry, bool first, int64_t consumed, const unsigned char* data, int64_t n,
                     Tally* tally) {
  const Tally kept = *tally;
  const off_t sizeBefore = first ? 0 : lseek(funcOutputFd(run), 0, SEEK_CUR);
  int step = writeStoredChunk(run, entry, first, consumed, data, n, tally);
  const bool lost = step == kStatusSourceLost || run.fin.mappingLost();
  run.fin.unmap();
  if (!lost) return step;
  *tally = kept;
  if (first) {
    run.out.discard();
  } else if (ftruncate(funcOutputFd(run), sizeBefore) != 0 || lseek(funcOutputFd(run), sizeBefore, SEEK_SET) < 0) {
    return kStatusFail;
  }
  return kStatusSourceLost;
}

}  // namespace

// Every sized entry's data, whatever its method, chunk by chunk (only the first when
// `firstChunkOnly`): stored data is written straight from the input buffer (or from the
// archive's mapped pages), everything else goes through its decoder. Data after the end of a
// decoder's stream, up to the size, is read past by the caller. Recovery decodes even the part
// of a chunk that the archive cut short.
int funcDecodeSized(Run& run, Entry& entry, const LFileHdr& hdr, Tally& tally, bool firstChunkOnly, DecodedEntry* e) {
  char* name = entry.nm();
  entry.deflateEnded = false;
  if (funcFastInflateFits(run, entry, hdr, firstChunkOnly)) {
    int status = kStatusOk;
    if (funcFastInflate(run, hdr, name, tally, e, &status)) {
      keepChunkTail(run, entry, e->chunkLen);
      return kStatusOk;
    }
    if (status) return status;
  }
  std::unique_ptr<Decoder> dec = makeDecoder(run, entry, hdr, name);
  if (!dec) return kStatusFail;
  Output out{entry, name, true, true, &tally, dec.get(), hdr.method};
  if (hdr.method != kMethodDeflate && hdr.method != kMethodStored) out.blockSize = kDecodedBlock;
  tally.keepsAdler = !run.mode.writes && dec->takesCheckValue();
  int64_t consumed = 0;
  int status = kStatusOk;
  entry.deflateEnded = false;
  bool end = false;
  // Only into files: a chunk written from pages that an archive cut under the run took away
  // is taken back and read again, which output already printed could not be.
  bool mapStored = dec->copiesInput() && run.mode.writes && !firstChunkOnly && hdr.compSize >= kMapFrom;
  const int64_t dataEnd = static_cast<int64_t>(hdr.compSize) + kSyntheticLen;
  MapAhead ahead(run.fin);
  // A large stored entry may be copied whole, the chunks' work done at once.
  const int64_t wholeLast = mapStored ? funcCopyStoredWhole(run, entry, hdr.compSize, &tally) : 0;
  if (wholeLast > 0) {
    e->chunkLen = wholeLast;
    e->consumed = consumed = dataEnd;
    e->mapped = true;
  }
  for (bool more = wholeLast == 0; more;
       more = status == kStatusOk && !end && !firstChunkOnly && consumed < dataEnd) {
    int64_t before = consumed;
    int64_t mappedLen = 0;
    const unsigned char* mapped =
        mapStored ? mapChunk(run, e->chunkLen, consumed, hdr.compSize, &mappedLen, ahead) : nullptr;
    // With threads to spare, the chunk after this one is mapped while this one is written.
    if (mapped && run.opt.threads >= 2 && consumed < dataEnd)
      ahead.start(run.fin.offset(), funcChunkLength(consumed, static_cast<int64_t>(hdr.compSize)));
    int read = mapped ? kStatusOk : funcGetDecompressData(run, e->chunkLen, consumed, static_cast<int64_t>(hdr.compSize));
    e->consumed = consumed;
    e->mapped = mapped != nullptr;
    if (read) {
      e->cut = true;
      status = read;
      if (read < 0 || !run.mode.recover) break;
      int64_t archiveBefore = before == 0 ? 0 : before - kSyntheticLen;
      int64_t got = static_cast<int64_t>(run.fin.offset() - e->dataStart) - archiveBefore;
      e->chunkLen = before == 0 ? got + kSyntheticLen : got;
    }
    bool first = before == 0;
    int step;
    if (mapped) {
      step = writeMappedChunk(run, entry, first, consumed, mapped, mappedLen, &tally);
      if (step == kStatusSourceLost) {
        // The archive was cut under the mapping: this chunk is read again, and the rest.
        mapStored = false;
        ahead.pages()->unmap();
        consumed = before;
        if (run.fin.rewindTo(run.fin.offset() - static_cast<uint64_t>(mappedLen)) != 0) {
          ZS_ERR("[%s,%d]]rewind file error\n");
          status = kStatusFail;
        }
        continue;
      }
    } else if (dec->copiesInput()) {
      step = funcWriteUncompressedData(run, entry, first, consumed, e->chunkLen, &tally);
    } else {
      DecodeIo io;
      io.next_in = run.gcInFileData + (first ? kSyntheticLen : 0);
      io.avail_in = static_cast<size_t>(e->chunkLen - (first ? kSyntheticLen : 0));
      step = funcExecuteDecompress(run, out, io, e->chunkLen, nullptr, &end);
      keepChunkTail(run, entry, e->chunkLen);
    }
    if (!read) status = step;
    if (read && (step == kStatusDamaged || step == kStatusOver)) break;
  }
  e->ended = end;
  // The code is known only once all the data was read (check mode may stop after a chunk).
  bool allRead = consumed >= static_cast<int64_t>(hdr.compSize) + kSyntheticLen;
  if (entry.crypt && status == kStatusOk && !e->cut && allRead && !dec->authentic()) entry.authFailed = true;
  int ended = endDecoder(*dec);
  return ended ? ended : status;
}

// An AES entry whose code does not match: the password fitted, the data is not what was
// stored (or the password passed its 2-byte check by chance).
void sayAuthFailed(Entry& entry) {
  ZS_ERR("[%s,%d]Authentication failed[%s]\n", ZS_NAME(entry.nm()));
  entry.fail();
  entry.note(Outcome::kDamaged, "authentication failed");
}

// Holds what came out against the entry's CRC-32 (the header's, or its descriptor's) and its
// declared size; says what differs. True when the entry is whole.
bool funcCheckEntry(Run& run, Entry& entry, const LFileHdr& hdr, const Tally& t, bool takeDescriptor) {
  const char* name = entry.nm();
  uint32_t want = funcExpectedCrc(run, hdr, takeDescriptor);
  entry.tally(t.crc, t.size);
  if (entry.authFailed) {
    sayAuthFailed(entry);
    return false;
  }
  if (entry.crypt && entry.crypt->crcUnused()) want = t.crc;  // AE-2 carries no CRC-32
  if (t.crc != want) {
    ZS_ERR("[%s,%d]CRC-32 error: the archive says %08x, the data gives %08x[%s]\n", want, t.crc, ZS_NAME(name));
    funcSayPasswordMayBeWrong(entry);
    entry.fail();
    entry.note(Outcome::kDamaged, "CRC-32 differs");
    return false;
  }
  if (t.bound != kNoBound && t.size < t.bound) {
    ZS_ERR("[%s,%d]Less data than declared: %" PRIu64 " of %" PRIu64 " bytes[%s]\n", t.size, t.bound, ZS_NAME(name));
    entry.fail();
    entry.note(Outcome::kDamaged, "less data than declared");
    return false;
  }
  return true;
}
