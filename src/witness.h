// witness.h - the central directory as a second witness in recovery: what the walk made of
// each local header it met, the spans of central directory headers it read, and the pass
// that tries again, once the walk has ended, every entry the central directory names and the
// walk did not get out intact. Only a regular file can be read a second time.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct Run;

class CentralWitness {
 public:
  // What became of the entry whose local header the walk met at `offset`.
  void noteEntry(uint64_t offset, bool intact, bool countedDamaged);
  // A name under which the walk got an entry out intact, and whether one was (by a hash of
  // the name: a name that merely shares its hash is passed over, never written).
  void noteIntactName(const char* name);
  bool intactName(const char* name);
  // A central directory header the walk read whole, from `from` up to `to`.
  void noteCentral(uint64_t from, uint64_t to);

  struct Seen {
    bool met = false;
    bool intact = false;
    bool countedDamaged = false;
  };
  Seen seen(uint64_t offset) const;
  uint64_t firstMet() const { return met_.empty() ? 0 : met_.front() >> kFlagBits; }
  const std::vector<std::pair<uint64_t, uint64_t>>& spans() const { return spans_; }

 private:
  // The walk only moves forward, so the offsets come in order: one sorted list, 8 bytes an
  // entry, the offset above two flag bits.
  static constexpr unsigned kFlagBits = 2;
  std::vector<uint64_t> met_;
  std::vector<std::pair<uint64_t, uint64_t>> spans_;
  std::vector<uint64_t> intactNames_;
  bool sorted_ = true;
};

// After recovery's walk, in a regular file: each central directory header whose entry did not
// come out intact is read again, and its entry tried at the offset it gives, through its local
// header when that is sound, else with the central header's name, method, flags, sizes and
// CRC-32, the data where the central header's name and extra lengths put it. What comes out
// is kept only when it is whole (held to the central header's CRC-32 and sizes); nothing that
// fails is written over anything. An entry recovered this way counts as intact, and the run
// is not whole.
void funcWitnessPass(Run& run);
