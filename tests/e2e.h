// e2e.h - one end-to-end case: an archive, the mode, and everything the run must leave.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "harness.h"
#include "zip_builder.h"

namespace zt {

using Tree = std::map<std::string, std::string>;

struct Outcome {
  RunResult run;
  Tree files;
};

// Runs `mode` on the archive in a fresh scratch directory and collects the result.
inline Outcome runOn(const std::string& archive, const std::string& mode = "d") {
  Scratch s;
  std::string path = archiveFile(s, archive);
  Outcome o;
  o.run = runZipsieve(s / "x", {mode, path});
  o.run.err = maskLines(o.run.err);
  o.run.out = maskLines(o.run.out);
  o.files = readTree(s / "x");
  return o;
}

struct Case {
  std::string name;
  std::string archive;
  Tree files;
  std::string err;
  std::string out = "";
  int status = 0;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline void expectCase(const Case& c, const std::string& mode = "d") {
  SCOPED_TRACE(c.name);
  Outcome o = runOn(c.archive, mode);
  EXPECT_EQ(o.run.status, c.status);
  EXPECT_EQ(o.run.err, c.err);
  EXPECT_EQ(o.run.out, c.out);
  EXPECT_EQ(o.files, c.files);
}

// The differences between two trees, by name and size, without the contents.
inline std::string treeDiff(const Tree& got, const Tree& want) {
  std::string d;
  for (const auto& [name, data] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      d += " missing " + name + ";";
    } else if (it->second != data) {
      d += " " + name + " differs (" + std::to_string(it->second.size()) + " bytes, " + std::to_string(data.size()) +
           " expected);";
    }
  }
  for (const auto& [name, data] : got)
    if (!want.count(name)) d += " unexpected " + name + ";";
  return d;
}

// The progress line of one stored chunk.
inline std::string progress(const std::string& name, uint64_t consumed, uint64_t n) {
  return "[extract*.cpp,#]Writing Uncompressed data [" + name + "," + std::to_string(consumed) + "," +
         std::to_string(n) + "]\n";
}

// An entry of the given method and flags, its other fields true.
inline EntryOpts opts(uint16_t method, uint16_t flags = 0) {
  EntryOpts o;
  o.method = method;
  o.flags = flags;
  return o;
}

// The message every walk that reaches the end of the archive closes with.
inline const std::string kEnd = "[zuroz.cpp:#]less data size[0]\n";

// The line after a walk of extraction that ended on damage with archive left after it.
inline const std::string kRecoverHint =
    "[zuroz.cpp,#]The walk ends here; 'zipsieve r' recovers the entries after the damage\n";

// The line after the first encrypted entry a run has no password for.
inline const std::string kPasswordHint =
    "[extract*.cpp,#]No password: give it in ZIPSIEVE_PASSWORD or in a file named by --password-file=FILE\n";

// A CRC-32 as the messages print it.
inline std::string crcHex(const std::string& data) {
  char hex[9];
  snprintf(hex, sizeof hex, "%08x", crc32Of(data));
  return hex;
}

// The line of a walk that ran out of archive at `offset` before reading its end record.
inline std::string earlyEnd(size_t offset) {
  return "[zuroz.cpp,#]Archive ends before its end record, at offset " + std::to_string(offset) + "\n";
}

// The line after it when entries came out: the central directory's metadata never came.
inline const std::string kNoMetadata =
    "[zuroz.cpp,#]Permissions and links not applied: the central directory is missing\n";

// A case whose archive ends before its end record: its messages close with the line that
// says so (and, when entries came out, that their metadata is missing), and the run fails.
inline Case endsEarly(Case c) {
  c.err += earlyEnd(c.archive.size()) + (c.files.empty() ? "" : kNoMetadata);
  c.status = 1;
  return c;
}

}  // namespace zt
