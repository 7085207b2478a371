// extract_rooms.h - what the rooms of extraction share among themselves (not for the layers
// above, which use extract.h): the chunk feed, an entry's output, the chunk loop, the stored
// writes, the decoders' setup, and the words recovery and extraction both say.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder.h"
#include "extract.h"

inline int64_t minSize(int64_t a, int64_t b) { return a < b ? a : b; }

// Methods the tool decodes or can at least name: the ZIP format's list. Any other number in
// a header is damage, whatever the entry holds.
bool knownMethod(uint16_t m);

// Reports a chunk read that fell short: a failed read or the end of the archive.
int sayChunkRead(int64_t count, int64_t length);

// The input buffer filled piece by piece, for an entry whose length is known only at its
// end: a small entry costs a small read, a large one still reads whole 32 MiB chunks. The
// pieces follow each other in the buffer, so a move back can land anywhere in the chunk.
class ChunkFeed {
 public:
  explicit ChunkFeed(Run& run) : run(run) {}
  int64_t filled() const { return filled_; }
  bool ended() const { return ended_; }
  bool canGrow() const { return !ended_ && filled_ < kBufSize; }

  // Reads the next piece after the chunk's bytes: its length, or a negative count.
  int64_t more();
  // The whole chunk, for the search after damage; 0 or a failed read's status.
  int fillRest();
  // The archive ended inside the entry: the chunk aimed at a whole buffer.
  int sayCut() const;

 private:
  static constexpr int64_t kFirstPiece = 0x4000;  // most streamed entries are small
  Run& run;
  int64_t filled_ = 0;
  int64_t piece_ = kFirstPiece;
  bool ended_ = false;
};

// Where an entry's output goes: its file, created by the first block and appended to after,
// or nowhere for the data of a directory entry; and the tally of what came out, to be held
// against the entry's CRC-32 and declared size.
struct Output {
  Entry& entry;
  char* name;  // the entry's
  bool write;
  bool create;
  Tally* tally;
  Decoder* dec;     // the decoder the entry's method chose
  uint16_t method;  // for the words of its damage
  // How much output makes a block, written while still in cache. Deflate and stored data
  // keep whole 32 MiB blocks: which blocks a damaged entry keeps is theirs as it always was.
  int64_t blockSize = kBufSize;
};

// Output blocks of the methods behind the decoder interface other than deflate: small enough
// to be written while the cache still holds them, large enough to keep writes few.
constexpr int64_t kDecodedBlock = 0x100000;

// The chunk loop (extract_chunks.cpp): decodes one chunk into output blocks, whatever the
// method; a streamed entry's chunk grows through the feed. *end: the decoder's stream ended.
int funcExecuteDecompress(Run& run, Output& out, DecodeIo& io, int64_t chunk_len, ChunkFeed* feed, bool* end);
// A local header inside the chunk is where the walk resumes after damage ("File Broken!!!").
int resyncAt(Run& run, Entry& entry, int64_t chunk_len);
// The decoder the entry's method chooses (behind its decryption, when it has one); nullptr,
// said, when it cannot be set up. Its use of its library ends with endDecoder.
std::unique_ptr<Decoder> makeDecoder(const Run& run, const Entry& entry, const LFileHdr& hdr, const char* name);
int endDecoder(Decoder& dec);
// Reads past what is left of a sized entry's data after the entry stopped early.
int skipRestOfData(Run& run, int64_t consumed, int64_t compSize);

// The writes (extract_output.cpp): one block of stored data from where it lies, with its
// progress line; n bytes of a stored chunk, held against the declared size; the descriptor
// of the entry's file; and the line of output past the declared size, which is not written
// (the entry stops there).
int writeStored(Run& run, char* name, int create, int64_t consumed, const unsigned char* data, int64_t n);
// A large stored entry whose data the archive holds in full, copied into its file whole and
// summed in *tally, its progress lines said: the length of the last chunk it stands for, or 0
// with nothing said or written, for the entry to be written chunk by chunk.
int64_t funcCopyStoredWhole(Run& run, Entry& entry, uint64_t n, Tally* tally);
int writeStoredChunk(Run& run, Entry& entry, bool first, int64_t consumed, const unsigned char* data, int64_t n,
                     Tally* tally);
int funcOutputFd(Run& run);
int sayOverBound(Entry& entry, uint64_t bound);

// An AES entry whose code does not match (extract_sized.cpp).
void sayAuthFailed(Entry& entry);
// The data of an entry that makes no file, read to its end (extract_streamed.cpp).
int readPastData(Run& run, Entry& entry, const LFileHdr& hdr);
// Recovery's line for an entry that did not come out whole, counted damaged
// (extract_recover.cpp); and the first record inside the bytes the buffer still holds from
// the entry's data, where the walk goes on after a streamed entry's damage (extract_scan.cpp).
void sayDamaged(Entry& entry, const char* why);
bool resumeInsideData(Run& run);
