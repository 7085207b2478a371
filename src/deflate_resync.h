// deflate_resync.h - decoding deflate and Deflate64 data again after damage: a marked inflater
// whose window knows, for every byte, its value or that it came from output that was lost; the
// search for the first block header after the damage from which the data decodes soundly; the
// plan of the segments that follow the damage, and the proof of a segment's place. Nothing
// here reads the archive or writes a file: the data is the caller's buffer, the output goes to
// the caller's sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace resync {

// A byte of a marked decode: its value (below kMarkCopy), kMarkCopy + k - 1 where it is a copy
// of the byte k places before the decode began (through any number of copies), or kMarkLost.
constexpr uint16_t kMarkCopy = 0x100;
constexpr uint16_t kMarkLost = 0xFFFF;
constexpr bool markKnown(uint16_t m) { return m < kMarkCopy; }

// The two bytes the zlib encoder's rule on matches says differ (the byte after a match and the
// byte after its source), where one of them is a copy from before the decode; `at` is the
// output before the second.
struct RulePair {
  uint16_t afterSource;
  uint16_t next;
  uint64_t at;
};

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

  // Starts inside the Huffman-coded block whose header is at `headerBit`, at the symbol that
  // begins at `bit`, with that block's codes; every byte before is unknown, as after start().
  // False when the header is a stored block's or not valid.
  bool resume(uint64_t headerBit, uint64_t bit);
  // The marks of the n bytes just before where the next decode begins (the last one last):
  // copies from them take their marks instead of marks of copies. Kept for later decodes.
  void preset(const uint16_t* before, size_t n);
  // Stops the decodes (kSinkFull) once they have produced n bytes.
  void limitOutput(uint64_t n);
  // Stops the decodes with an error where a symbol would begin after `bit`.
  void limitBits(uint64_t bit);
  // The marks of the last n bytes produced (at most the window), the last one last.
  void lastMarks(uint16_t* out, size_t n) const;
  // Where to note, up to `cap` of each, the rule's pairs (whether or not checkEncoder) and the
  // bit where each symbol began; nullptr stops it.
  void collectPairs(std::vector<RulePair>* pairs, size_t cap);
  void logSymbolBits(std::vector<uint64_t>* bits, size_t cap);
  // The output at the start of the last symbol that began at or before `bit`, among the last
  // 256 symbols decoded; UINT64_MAX where it is not among them.
  uint64_t producedAtSymbol(uint64_t bit) const;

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
  // Where it begins inside the block the damage fell in, decoded with that block's codes from
  // startBit (the rest of the block after the damage), the block's header; else -1.
  int64_t headerBit = -1;
  // It ends where damage began as a run of fill showed it; else where the damage showed,
  // which may be a while after it began.
  bool endsAtFill = false;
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
  uint64_t headerBit = 0;  // the header of the block the damage showed in
  uint64_t failBit = 0;    // where it showed
  bool atFill = false;     // keep is where a run of fill began
};
// `declared`: the entry's uncompressed size, or UINT64_MAX where none is known. Deflate64 data
// that decodes to its end without a sign of damage but to another size went wrong unseen (its
// codes take almost any bits): where it holds a run of fill, the first such run is taken for
// the damage.
bool locateDamage(const unsigned char* data, size_t len, bool deflate64, Damage* d, uint64_t declared = UINT64_MAX);

// The segments after damage: from `from`, a search, a marked decode up to the next damage,
// a search after that, and so on, up to the stream's end or the data's. At most kMaxSegments.
// Where the block the damage showed in is known (`damagedHeader`, and `failBit` where it
// showed), each segment begins with the rest of that block after the damage, where a decode
// with its codes ends exactly at the next block found: the output lost to the damage is then
// little more than what the damaged bytes held.
constexpr size_t kMaxSegments = 16;
std::vector<Segment> planSegments(const unsigned char* data, size_t len, bool deflate64, uint64_t from,
                                  bool dataEndsHere, bool checkEncoder, int64_t damagedHeader = -1,
                                  uint64_t failBit = 0);

// Where a segment's output begins after the end of known output, by the zlib encoder's rule on
// matches: the segment's copies from before it, read from `before` (the marks of the n bytes
// of output up to that end) at each possible gap, must never give a match the encoder would
// have made longer. The gap is given only where its evidence is clear: it keeps the rule
// everywhere, with enough checks that any other gap up to what `lostBits` of deflate data
// can hold would have broken it. -1: not clear.
int64_t placeSegment(const unsigned char* data, size_t len, bool deflate64, const Segment& seg, const uint16_t* before,
                     size_t n, uint64_t lostBits);

// Whether a planned segment keeps the zlib encoder's rules over its first `upTo` bytes once
// its copies from before it take their marks from `before` (the n bytes that precede it where
// it is written): a wrong byte there shows where the segment copies it.
bool keepsRules(const unsigned char* data, size_t len, const Segment& seg, const uint16_t* before, size_t n,
                uint64_t upTo);

// Decodes a planned segment again into the sink: exactly seg.length bytes, unknown ones as 0.
// With `before` (the marks of the n bytes that precede the segment where it is written), its
// copies from before it take their values where those are known; `known` then gets its known
// bytes, and `last` (if given) the marks of its last n bytes.
bool replaySegment(const unsigned char* data, size_t len, bool deflate64, const Segment& seg, ByteSink* sink,
                   const uint16_t* before = nullptr, size_t n = 0, uint64_t* known = nullptr,
                   uint16_t* last = nullptr);

}  // namespace resync
