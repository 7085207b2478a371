// deflate_resync.h - decoding deflate and Deflate64 data again after damage: a marked inflater
// whose window knows, for every byte, its value or that it came from output that was lost; the
// search for the first block header after the damage from which the data decodes soundly; and
// the plan of the segments that follow the damage. Nothing here reads the archive or writes a
// file: the data is the caller's buffer, the output goes to the caller's sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace resync {

// Where decoded bytes go, in pieces; a byte whose value is unknown arrives as 0. False stops
// the decode.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool put(const unsigned char* p, size_t n) = 0;
};

// Why a decode stopped.
enum class Stop {
  kFinalBlock,  // the final block ended: the stream is whole from where the decode began
  kInputEnd,    // the data ran out inside a block (or before the next block header)
  kError,       // an invalid header or code: the data is damaged here
  kSuspect,     // the output broke a rule that the zlib encoder keeps (below): damage before here
  kBlockLimit,  // the number of blocks asked for ended
  kSinkFull,    // the sink refused more
};

// Where a decode stands. Bits are counted from the lowest bit of the data's first byte.
struct Progress {
  Stop stop = Stop::kInputEnd;
  uint64_t bit = 0;           // where the decode stopped
  uint64_t produced = 0;      // bytes produced since the decode began
  uint64_t known = 0;         // of them, those whose value is known
  uint64_t blocksEnded = 0;
  uint64_t strongBlocks = 0;  // of them, dynamic and stored ones, whose headers chance rarely passes
  uint64_t symbols = 0;       // literals, matches and stored bytes decoded
  uint64_t fixedSymbols = 0;  // of them, in blocks of the fixed code, which has invalid codes
  uint64_t blockStartBit = 0;      // the header of the block the decode was in (or, after
  uint64_t blockStartProduced = 0;  // a block ended, of the next one), and the output then
  uint64_t blockStartKnown = 0;
  uint64_t suspectProduced = 0;    // kSuspect, kError: the output before the last symbols
};

class MarkedInflater {
 public:
  MarkedInflater(const unsigned char* data, size_t len, bool deflate64);
  ~MarkedInflater();
  MarkedInflater(const MarkedInflater&) = delete;
  MarkedInflater& operator=(const MarkedInflater&) = delete;

  // Starts on the block header at `bit`. At the stream's own start the window is empty and a
  // distance past the start is an error; anywhere else every byte before `bit` is unknown.
  void start(uint64_t bit, bool streamStart);
  // Decodes on until the final block ends, the data ends, damage shows, `maxBlocks` more
  // blocks have ended, or the sink refuses. With `checkEncoder`, output that the zlib encoder
  // never writes (a match it would have made longer, a run of one byte sent as literals) is
  // taken for damage (kSuspect); only known bytes are looked at. With `lengthOnly` (no sink,
  // no check) only the blocks and the output's length are followed, not its bytes: `known`
  // is not counted then, and the window is not kept.
  Progress run(ByteSink* sink, bool checkEncoder, uint64_t maxBlocks = UINT64_MAX, bool lengthOnly = false);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The first bit at or after `from` (and before `to`) where a block header begins from which
// the data decodes without error for a good distance: several blocks, or the final block
// (ending with the data, where `dataEndsHere`), or the rest of the data. -1: none.
int64_t findBlockStart(const unsigned char* data, size_t len, bool deflate64, uint64_t from, uint64_t to,
                       bool dataEndsHere, bool checkEncoder = true);

// A stretch of output decoded from a block header after damage, up to the next damage or the
// stream's end.
struct Segment {
  uint64_t startBit = 0;
  uint64_t endBit = 0;
  uint64_t length = 0;      // bytes of output
  uint64_t known = 0;       // of them, known
  bool reachesEnd = false;  // it ends with the final block
};

// Where an entry's deflate data first went wrong, found by decoding it from its start: the
// output before `keep` is sound as far as the data shows; the search for the next block
// starts at `searchFrom`. The zlib encoder's rules are taken for signs of damage only where
// the data kept them for long before the first break (`rulesHold`): another encoder may not
// keep them, and then only an invalid code shows damage. False when the data decodes without
// a sign of damage.
struct Damage {
  uint64_t keep = 0;
  uint64_t searchFrom = 0;
  bool rulesHold = false;
};
bool locateDamage(const unsigned char* data, size_t len, bool deflate64, Damage* d);

// The segments after damage: from `from`, a search, a marked decode up to the next damage,
// a search after that, and so on, up to the stream's end or the data's. At most kMaxSegments.
constexpr size_t kMaxSegments = 16;
std::vector<Segment> planSegments(const unsigned char* data, size_t len, bool deflate64, uint64_t from,
                                  bool dataEndsHere, bool checkEncoder);

// Decodes a planned segment again into the sink: exactly seg.length bytes, unknown ones as 0.
bool replaySegment(const unsigned char* data, size_t len, bool deflate64, const Segment& seg, ByteSink* sink);

}  // namespace resync
