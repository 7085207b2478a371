// walknotes.cpp - the notes recovery's walk keeps for the central directory's second reading.
#include "walknotes.h"

#include <algorithm>

void CentralWitness::noteEntry(uint64_t offset, bool intact, bool countedDamaged, const char* name) {
  uint64_t v = offset << kFlagBits | (intact ? 1u : 0u) | (countedDamaged ? 2u : 0u);
  if (!met_.empty() && (met_.back() >> kFlagBits) >= offset) return;  // the walk moves forward only
  met_.push_back(v);
  metNames_.push_back(name ? funcNameHash(name) : 0);
}

// FNV-1a, 64 bits: names are kept as hashes, 8 bytes an entry.
uint64_t funcNameHash(const char* name) {
  uint64_t h = 0xcbf29ce484222325u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) h = (h ^ *p) * 0x100000001b3u;
  return h;
}

void CentralWitness::noteIntactName(const char* name) {
  intactNames_.push_back(funcNameHash(name));
  sorted_ = false;
}

bool CentralWitness::intactName(const char* name) {
  if (!sorted_) std::sort(intactNames_.begin(), intactNames_.end());
  sorted_ = true;
  return std::binary_search(intactNames_.begin(), intactNames_.end(), funcNameHash(name));
}

bool CentralWitness::metName(uint64_t hash) {
  if (metNamesSorted_.size() != metNames_.size()) {
    metNamesSorted_ = metNames_;
    std::sort(metNamesSorted_.begin(), metNamesSorted_.end());
  }
  return std::binary_search(metNamesSorted_.begin(), metNamesSorted_.end(), hash);
}

void CentralWitness::noteCentral(uint64_t from, uint64_t to) {
  if (!spans_.empty() && spans_.back().second == from) spans_.back().second = to;
  else spans_.emplace_back(from, to);
}

CentralWitness::Seen CentralWitness::seen(uint64_t offset) const {
  auto it = std::lower_bound(met_.begin(), met_.end(), offset << kFlagBits);
  Seen s;
  if (it == met_.end() || (*it >> kFlagBits) != offset) return s;
  s.met = true;
  s.intact = *it & 1u;
  s.countedDamaged = *it & 2u;
  s.nameHash = metNames_[static_cast<size_t>(it - met_.begin())];
  return s;
}
