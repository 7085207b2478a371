// walknotes.h - what recovery's walk met, for the central directory's second reading: each
// local header's offset, what became of its entry and a hash of its name, the names that came
// out intact, the spans of central directory headers read whole, and through a pipe the bytes
// it passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// FNV-1a, 64 bits: names are kept as hashes, 8 bytes an entry.
uint64_t funcNameHash(const char* name);

class CentralWitness {
 public:
  // What became of the entry whose local header the walk met at `offset`, under `name` (as
  // the walk settled it; nullptr when its header could not be read).
  void noteEntry(uint64_t offset, bool intact, bool countedDamaged, const char* name);
  // A name under which the walk got an entry out intact, and whether one was (by a hash of
  // the name: a name that merely shares its hash is passed over, never written).
  void noteIntactName(const char* name);
  bool intactName(const char* name);
  // Whether the walk met an entry under a name of this hash, anywhere.
  bool metName(uint64_t hash);
  // A central directory header the walk read whole, from `from` up to `to`.
  void noteCentral(uint64_t from, uint64_t to);

  struct Seen {
    bool met = false;
    bool intact = false;
    bool countedDamaged = false;
    uint64_t nameHash = 0;  // of the name the walk gave it
  };
  Seen seen(uint64_t offset) const;
  uint64_t firstMet() const { return met_.empty() ? 0 : met_.front() >> kFlagBits; }
  const std::vector<std::pair<uint64_t, uint64_t>>& spans() const { return spans_; }

  // Through a pipe, the bytes the walk passed over (a destroyed local header and its entry's
  // data), kept up to kHeldMax in all, so that the central directory's record of such an
  // entry can still bring it out; and the records that name an entry inside them.
  static constexpr size_t kHeldMax = size_t{4} << 20;
  void hold(uint64_t offset, const unsigned char* p, size_t n);
  // The n bytes at `offset`, where the walk kept them; nullptr elsewhere. *rest: how many
  // bytes the kept span holds from `offset` on.
  const unsigned char* held(uint64_t offset, size_t n, size_t* rest = nullptr) const;
  // False when the records kept reach kHeldMax bytes: then it is not kept.
  bool holdRecord(const unsigned char* rec, size_t n) {
    if (heldRecordBytes_ + n > kHeldMax) return false;
    heldRecordBytes_ += n;
    heldRecords_.emplace_back(rec, rec + n);
    return true;
  }
  void stopHolding() { holding_ = false; }
  const std::vector<std::vector<unsigned char>>& heldRecords() const { return heldRecords_; }

 private:
  // The walk only moves forward, so the offsets come in order: one sorted list, 16 bytes an
  // entry, the offset above two flag bits, and a hash of the entry's name.
  static constexpr unsigned kFlagBits = 2;
  std::vector<uint64_t> met_;
  std::vector<uint64_t> metNames_;
  std::vector<std::pair<uint64_t, uint64_t>> spans_;
  std::vector<uint64_t> intactNames_;
  bool sorted_ = true;
  std::vector<uint64_t> metNamesSorted_;  // made when first asked
  std::vector<std::pair<uint64_t, std::vector<unsigned char>>> held_;
  size_t heldBytes_ = 0;
  bool holding_ = true;
  size_t heldRecordBytes_ = 0;
  std::vector<std::vector<unsigned char>> heldRecords_;
};
