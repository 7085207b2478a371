// walknotes.h - what recovery's walk met, for the central directory's second reading: each
// local header's offset, what became of its entry and a hash of its name, the names that came
// out intact, and the spans of central directory headers read whole.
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
};
