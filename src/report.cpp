// report.cpp - the JSON Lines account of every entry: the notes taken while an entry is
// read, its line, and the summary. Names go out as JSON strings whatever bytes they hold.
#include "report.h"

#include <cinttypes>
#include <cstring>

#include "ground.h"
#include "records.h"
#include "consumer.h"
#include "run.h"

namespace {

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
        s += "\xEF\xBF\xBD";
        same = false;
        i++;
      } else {
        s.append(reinterpret_cast<const char*>(p + i), len);
        i += len;
      }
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
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

std::string crcText(uint32_t crc) {
  char b[16];
  snprintf(b, sizeof b, "\"%08x\"", crc);
  return b;
}

}  // namespace

bool Report::create(const char* path) {
  if (strcmp(path, "-") == 0) {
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

void Report::begin(uint64_t offset, const char* stored, size_t storedLen, uint64_t failed) {
  offset_ = offset;
  failedAt_ = failed;
  stored_.assign(stored, storedLen);
  outcome_ = Outcome::kNone;
  reason_.clear();
  tallied_ = false;
  lost_.clear();
}

void Report::outcome(Outcome o, const char* reason) {
  if (funcNoteOutcome(&outcome_, o) && reason) reason_ = reason;
}

void Report::tally(uint32_t crc, uint64_t size) {
  tallied_ = true;
  crc_ = crc;
  size_ = size;
}

void Report::end(const LFileHdr& hdr, const char* writtenAs, uint64_t failedNow) {
  const bool failed = failedNow > failedAt_;
  Outcome o = funcSettleOutcome(outcome_, failed);
  if (o == Outcome::kDamaged && reason_.empty() && failed) reason_ = "see the messages";
  counts_[static_cast<int>(o)]++;
  entries_++;
  bool exact = true;
  std::string l = "{\"name\":" + jsonString(stored_, &exact);
  if (!exact) l += ",\"name_hex\":\"" + hex(stored_) + "\"";
  l += ",\"written_as\":" + (writtenAs ? jsonString(writtenAs) : std::string("null"));
  char b[200];
  snprintf(b, sizeof b, ",\"offset\":%" PRIu64 ",\"method\":%u,\"flags\":%u,\"compressed_size\":%" PRIu64
           ",\"size\":%" PRIu64, offset_, hdr.method, hdr.flags, hdr.compSize, hdr.uncompSize);
  l += b;
  l += ",\"crc32\":" + crcText(hdr.crc32);
  if (tallied_) {
    snprintf(b, sizeof b, ",\"written\":%" PRIu64, size_);
    l += b;
    l += ",\"computed_crc32\":" + crcText(crc_);
  } else {
    l += ",\"written\":null,\"computed_crc32\":null";
  }
  l += ",\"outcome\":\"" + std::string(kOutcomeWords[static_cast<int>(o)]) + "\"";
  if (!reason_.empty()) l += ",\"reason\":" + jsonString(reason_);
  if (!lost_.empty()) {
    l += ",\"lost\":[";
    for (size_t i = 0; i < lost_.size(); i++) {
      snprintf(b, sizeof b, "%s[%" PRIu64 ",%" PRIu64 "]", i ? "," : "", lost_[i].first, lost_[i].second);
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
  l += jsonString(reason) + "}\n";
  zsSayLine(f_, l);
  fflush(f_);
}

void funcReportOutcome(Run& run, Outcome o, const char* reason) {
  if (run.report) run.report->outcome(o, reason);
  if (run.consumer) run.consumer->outcome(o, reason);
}

void funcReportTally(Run& run, uint32_t crc, uint64_t size) {
  if (run.report) run.report->tally(crc, size);
  if (run.consumer) run.consumer->tally(crc, size);
}

void funcReportEnd(Run& run, const LFileHdr& hdr, const char* writtenAs) {
  if (run.report) run.report->end(hdr, writtenAs, run.failed);
  if (run.consumer) run.consumer->end(run, hdr);
}

Outcome funcSettleOutcome(Outcome noted, bool failed) {
  return noted != Outcome::kNone ? noted : failed ? Outcome::kDamaged : Outcome::kIntact;
}

bool funcNoteOutcome(Outcome* noted, Outcome o) {
  if (*noted != Outcome::kNone && !(o == Outcome::kPartial && *noted == Outcome::kDamaged)) return false;
  *noted = o;
  return true;
}

const char* funcOutcomeWord(Outcome o) { return kOutcomeWords[static_cast<int>(o)]; }
