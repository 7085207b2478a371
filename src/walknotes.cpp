// walknotes.cpp - the notes recovery's walk keeps for the central directory's second reading.
#include "walknotes.h"

#include <algorithm>

// Keeps what the walk reports in lists and answers lookups on them by binary search. Entry offsets
// and held spans rely on arriving in ascending order, while name hashes are sorted only when a
// lookup needs it. An entry's offset and its name hash share one index in two parallel lists.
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
  // metNames_ only grows, so a different size is enough to show the sorted copy is stale.
  // metNames_ itself must stay unsorted, since seen() indexes it by position in met_.
  if (metNamesSorted_.size() != metNames_.size()) {
    metNamesSorted_ = metNames_;
    std::sort(metNamesSorted_.begin(), metNamesSorted_.end());
  }
  return std::binary_search(metNamesSorted_.begin(), metNamesSorted_.end(), hash);
}

void CentralWitness::noteCentral(uint64_t from, uint64_t to) {
  // Touching headers merge: 100 to 150, then 150 to 210, leave one span from 100 to 210.
  if (!spans_.empty() && spans_.back().second == from) spans_.back().second = to;
  else spans_.emplace_back(from, to);
}

void CentralWitness::hold(uint64_t offset, const unsigned char* p, size_t n) {
  if (!holding_ || n == 0 || heldBytes_ + n > kHeldMax) return;
  heldBytes_ += n;
  // Appending may move the span's bytes, so a pointer from held() must not be used after a later
  // hold().
  if (!held_.empty() && held_.back().first + held_.back().second.size() == offset) {
    held_.back().second.insert(held_.back().second.end(), p, p + n);
    return;
  }
  held_.emplace_back(offset, std::vector<unsigned char>(p, p + n));
}

const unsigned char* CentralWitness::held(uint64_t offset, size_t n, size_t* rest) const {
  // The spans come in the walk's order, one after the other.
  auto it = std::upper_bound(held_.begin(), held_.end(), offset,
                             [](uint64_t at, const auto& span) { return at < span.first; });
  if (it == held_.begin()) return nullptr;
  --it;
  const uint64_t into = offset - it->first;
  // The first test keeps the subtraction from wrapping. With 50 bytes held at 100, offset 140 can
  // give 10 bytes but not 11.
  if (into > it->second.size() || it->second.size() - into < n) return nullptr;
  if (rest) *rest = it->second.size() - static_cast<size_t>(into);
  return it->second.data() + into;
}

CentralWitness::Seen CentralWitness::seen(uint64_t offset) const {
  // With both flag bits zero this is the lowest value an offset can have: 5 gives 20, and its
  // entry lies in 20 to 23.
  auto it = std::lower_bound(met_.begin(), met_.end(), offset << kFlagBits);
  Seen s;
  if (it == met_.end() || (*it >> kFlagBits) != offset) return s;
  s.met = true;
  s.intact = *it & 1u;
  s.countedDamaged = *it & 2u;
  s.nameHash = metNames_[static_cast<size_t>(it - met_.begin())];
  return s;
}
