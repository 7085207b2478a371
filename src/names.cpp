// names.cpp - decides which bytes name an entry and decodes CP437 names to UTF-8. The name's
// block, its confinement and the extra field's list of records belong to records.
#include "names.h"

#include <cstring>

#include "ground.h"
#include "records.h"

namespace {

// The Unicode Path field's data: a version byte, the CRC-32 of the header's name as stored
// (so that a tool which renamed the entry without knowing the field leaves a stale one,
// told by its CRC), then the name in UTF-8 to the end of the field.
constexpr unsigned char kUnicodePathVersion = 1;
constexpr size_t kUnicodePathNameAt = 5;

// IBM PC code page 437, bytes 0x80 to 0xFF, as Python's cp437 codec decodes them. Bytes
// below 0x80 are ASCII (the control characters stay themselves, as there).
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Whether the n bytes at p are well-formed UTF-8: no stray continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n;) {
    size_t len = p[i] < 0x80 ? 1 : utf8Length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t untilZero(const unsigned char* p, size_t n) {
  const void* zero = memchr(p, 0, n);
  return zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - p) : n;
}

}  // namespace

// A Unicode Path field is taken, whatever flag bit 11 says, when it is version 1, its CRC-32
// matches the stored name and it holds a non-empty, well-formed UTF-8 name; anything else in
// it is a stale or broken field and the header's own name stands.
//
// Without one, bit 11 says the name is UTF-8. A name without it is CP437, as DOS and Windows
// tools wrote it, unless it is ASCII or well-formed UTF-8 as a whole: Info-ZIP zip on Unix
// stores UTF-8 names without setting the flag, and a CP437 name that happens to be valid
// UTF-8 (a box-drawing or Greek byte followed by the right number of accented letters) is
// far rarer than those archives.
NameSource funcNameSource(uint16_t flags, const unsigned char* stored, size_t storedLen, const unsigned char* field,
                          size_t fieldLen) {
  if (field && fieldLen > kUnicodePathNameAt && field[0] == kUnicodePathVersion &&
      getLe32(field + 1) == crc32Update(0, stored, storedLen)) {
    const unsigned char* utf8 = field + kUnicodePathNameAt;
    size_t len = untilZero(utf8, fieldLen - kUnicodePathNameAt);
    if (len > 0 && isUtf8(utf8, len)) return {utf8, len, false};
  }
  size_t len = untilZero(stored, storedLen);
  bool cp437 = !(flags & kFlagUtf8Name) && !isUtf8(stored, len);
  return {stored, len, cp437};
}

size_t funcCp437ToUtf8(const unsigned char* p, size_t n, char* out) {
  size_t w = 0;
  auto put = [&](unsigned v) {
    if (out) out[w] = static_cast<char>(v);
    w++;
  };
  for (size_t i = 0; i < n; i++) {
    unsigned cp = p[i] < 0x80 ? p[i] : kCp437High[p[i] - 0x80];
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | cp >> 6);
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xE0 | cp >> 12);
      put(0x80 | (cp >> 6 & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
  }
  return w;
}
