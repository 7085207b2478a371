// names.h - what an entry's stored name means: the Info-ZIP Unicode Path extra field, the
// UTF-8 flag, and IBM PC code page 437 for names written without it. Reading the name and
// confining it below the working directory are records' work.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the name the archive meant lies, and whether its bytes are CP437 to be decoded.
struct NameSource {
  const unsigned char* bytes;  // the stored name, or the UTF-8 name of a Unicode Path field
  size_t len;                  // up to the first zero byte: the name ends there
  bool cp437;
};

// Decides the name of an entry from its flags, the `storedLen` bytes of its name as stored,
// and the data of its Unicode Path extra field (nullptr when there is none or it is cut
// short). The result points into `stored` or into `field`.
NameSource funcNameSource(uint16_t flags, const unsigned char* stored, size_t storedLen, const unsigned char* field,
                          size_t fieldLen);

// The UTF-8 length of n CP437 bytes, which are decoded into `out` when it is not null (no
// terminator is written).
size_t funcCp437ToUtf8(const unsigned char* p, size_t n, char* out);
