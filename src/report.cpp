// report.cpp - the JSON Lines account of every entry: the notes taken while an entry is
// read, its line, and the summary. Names go out as JSON strings whatever bytes they hold.
#include "report.h"

#include <cinttypes>
#include <cstring>

#include "entry.h"
#include "ground.h"
#include "run.h"

namespace {

// Builds one JSON line for each entry handed to it, and a closing line of totals. An entry's
// outcome is settled first, then counted, then written out, so the totals in the summary cover
// just the entries reported before it. Text that comes from the archive passes through one JSON
// encoder, which tells its caller when bytes were replaced so that a hex copy can be added. The
// stream has to be opened before either kind of line is written. The words below are indexed by
// the numeric value of Outcome, so their order must follow the enum.
const char* const kOutcomeWords[] = {"intact",  "intact",         "damaged",        "partial",
                                     "recovered through the central directory", "skipped for its method",
                                     "encrypted", "wrong password", "refused path",   "not written",
                                     "cut", "listed"};

// A JSON string of a name's bytes: valid UTF-8 goes out as it is, control bytes and DEL as
// \u escapes, and a byte that is no part of a valid UTF-8 character as U+FFFD; *exact says
// whether the string gives the bytes back (else the caller adds them in hex).
std::string jsonString(const std::string& bytes, bool* exact = nullptr) {
  std::string s = "\"";
  bool same = true;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      size_t len = utf8Length(p + i, n - i);
      if (len == 0) {
        // These are the UTF-8 bytes of U+FFFD. Only one input byte is consumed, so decoding can
        // pick up again at the very next byte.
        s += "\xEF\xBF\xBD";
        same = false;
        i++;
      } else {
        s.append(reinterpret_cast<const char*>(p + i), len);
        i += len;
      }
      // The index has already moved past the whole character; falling through would skip one byte
      // more.
      continue;
    }
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      s += esc;
    } else {
      s += static_cast<char>(c);
    }
    i++;
  }
  if (exact) *exact = same;
  return s + "\"";
}

std::string hex(const std::string& bytes) {
  // Iterating as unsigned char keeps both indexes within 0 to 15 for bytes above 0x7f: 0xe9 gives
  // "e9".
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

std::string crcText(uint32_t crc) {
  // Zero-padded to eight digits and quoted, since JSON has no hex numbers: 0x1a2b becomes
  // "00001a2b".
  char b[16];
  snprintf(b, sizeof b, "\"%08x\"", crc);
  return b;
}

}  // namespace

bool Report::create(const char* path) {
  if (strcmp(path, "-") == 0) {
    // Standard output is borrowed: own_ stays false, so the destructor flushes it and leaves it
    // open.
    f_ = stdout;
    return true;
  }
  f_ = fopen(path, "we");
  own_ = f_ != nullptr;
  return own_;
}

Report::~Report() {
  if (own_) fclose(f_);
  else if (f_) fflush(f_);
}

Outcome funcSettledOutcome(const Entry& e, std::string* reason) {
  // A noted outcome wins over the failed flag, and kNone is never returned.
  const Outcome o = e.outcome != Outcome::kNone ? e.outcome : e.failed ? Outcome::kDamaged : Outcome::kIntact;
  *reason = o == Outcome::kDamaged && e.reason.empty() && e.failed ? "see the messages" : e.reason;
  return o;
}

void Report::entry(const Entry& e, const char* writtenAs) {
  std::string reason;
  const Outcome o = funcSettledOutcome(e, &reason);
  // Counting happens here, so a second call for the same entry would count it twice.
  counts_[static_cast<int>(o)]++;
  entries_++;
  const LFileHdr& hdr = e.hdr;
  bool exact = true;
  std::string l = "{\"name\":" + jsonString(e.stored, &exact);
  if (!exact) l += ",\"name_hex\":\"" + hex(e.stored) + "\"";
  bool writtenExact = true;
  l += ",\"written_as\":" + (writtenAs ? jsonString(writtenAs, &writtenExact) : std::string("null"));
  // With a null writtenAs the flag stays true, so hex is never given a null pointer.
  if (!writtenExact) l += ",\"written_hex\":\"" + hex(writtenAs) + "\"";
  char b[200];
  snprintf(b, sizeof b, ",\"offset\":%" PRIu64 ",\"method\":%u,\"flags\":%u,\"compressed_size\":%" PRIu64
           ",\"size\":%" PRIu64, e.headerAt, hdr.method, hdr.flags, hdr.compSize, hdr.uncompSize);
  l += b;
  l += ",\"crc32\":" + crcText(hdr.crc32);
  if (e.tallied) {
    snprintf(b, sizeof b, ",\"written\":%" PRIu64, e.size);
    l += b;
    l += ",\"computed_crc32\":" + crcText(e.crc);
  } else {
    // Null keeps an entry without a tally distinct from one that wrote 0 bytes.
    l += ",\"written\":null,\"computed_crc32\":null";
  }
  l += ",\"outcome\":\"" + std::string(kOutcomeWords[static_cast<int>(o)]) + "\"";
  if (!reason.empty()) l += ",\"reason\":" + jsonString(reason);
  if (!e.lost.empty()) {
    l += ",\"lost\":[";
    for (size_t i = 0; i < e.lost.size(); i++) {
      // Pairs {0,9} and {20,29} come out as [0,9],[20,29] inside the outer brackets.
      snprintf(b, sizeof b, "%s[%" PRIu64 ",%" PRIu64 "]", i ? "," : "", e.lost[i].first, e.lost[i].second);
      l += b;
    }
    l += "]";
  }
  zsSayLine(f_, l + "}\n");
}

void Report::summary(const Run& run, int status, const char* reason) {
  std::string l = "{\"summary\":true";
  char b[120];
  snprintf(b, sizeof b, ",\"entries\":%" PRIu64, entries_);
  l += b;
  // Keys stand in Outcome order, with slot 0 unused because the loop starts at 1. A new outcome
  // needs an entry here and in kOutcomeWords, a larger counts_ and a higher loop bound.
  static const char* const keys[] = {nullptr,        "intact",     "damaged",       "partial", "recovered_through_central_directory",
                                     "skipped_method", "encrypted", "wrong_password", "refused_path", "not_written",
                                     "cut", "listed"};
  uint64_t intact = counts_[0] + counts_[1];
  for (int k = 1; k <= 11; k++) {
    snprintf(b, sizeof b, ",\"%s\":%" PRIu64, keys[k], k == 1 ? intact : counts_[k]);
    l += b;
  }
  snprintf(b, sizeof b, ",\"skipped_bytes\":%" PRIu64 ",\"status\":%d,\"reason\":", run.skipped, status);
  l += b;
  // The reason must not be null, as it is converted to a std::string; an empty one gives "".
  l += jsonString(reason) + "}\n";
  zsSayLine(f_, l);
  fflush(f_);
}

// Expects a settled outcome: kNone reads as "intact" even for an entry that failed.
const char* funcOutcomeWord(Outcome o) { return kOutcomeWords[static_cast<int>(o)]; }
