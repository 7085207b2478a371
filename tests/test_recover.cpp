// Recovery mode: everything the archive still holds comes out, every damaged entry is
// named, skipped spans are reported, and the status says whether all came out whole.
#include <regex>
#include <set>

#include "e2e.h"

namespace zt {
namespace {

struct Mixed {
  ZipBuilder zip;
  Tree files;
  std::vector<std::string> order;  // entry names in archive order
};

// Directories, stored and deflated entries of a few KiB, and a streamed one, so that damage
// can land in each kind.
Mixed mixedArchive() {
  Mixed m;
  m.zip.dir("docs/");
  m.files["docs/"] = "";
  m.order.push_back("docs/");
  for (int i = 0; i < 8; i++) {
    std::string name = "docs/f" + std::to_string(i) + (i % 3 == 0 ? ".bin" : ".txt");
    std::string data = i % 3 == 0 ? randomData(3000 + 100 * i, 40 + i) : textData(9000 + 500 * i, 40 + i);
    if (i % 3 == 0) m.zip.stored(name, data);
    else if (i == 4) m.zip.entry(name, data, streamedOpts(8));
    else m.zip.deflated(name, data);
    m.files[name] = data;
    m.order.push_back(name);
  }
  m.zip.finish();
  return m;
}

struct Result {
  RunResult run;
  Tree files;
  std::set<std::string> damaged;
  std::string summary;
};

Result recover(const std::string& archive, bool pipe) {
  Scratch s;
  std::string path = archiveFile(s, archive);
  Result r;
  r.run = runZipsieve(s / "x", {"r", pipe ? "/dev/stdin" : path}, path, pipe);
  r.files = readTree(s / "x");
  static const std::regex damagedLine(R"(Damaged entry, [^\[]*\[(.*)\]\n)");
  for (std::sregex_iterator it(r.run.err.begin(), r.run.err.end(), damagedLine), end; it != end; ++it)
    r.damaged.insert((*it)[1]);
  static const std::regex summaryLine(R"(Recovered: ([^\n]*)\n$)");
  std::smatch m;
  if (std::regex_search(r.run.err, m, summaryLine)) r.summary = m[1];
  return r;
}

struct DamageCase {
  std::string name;
  std::string archive;
  std::set<std::string> mustBeExact;  // entries that must come out byte-exact
  std::set<std::string> mustBeNamed;  // damaged entries that must be named
  std::string summary;                // "" to skip the exact check
  int status;
  bool fileOnly = false;  // the result needs the archive's size, which a pipe does not tell
};

void expectRecovery(const DamageCase& c, const Tree& truth) {
  for (bool pipe : {false, true}) {
    if (pipe && c.fileOnly) continue;
    SCOPED_TRACE(c.name + (pipe ? ", through a pipe" : ", from a file"));
    Result r = recover(c.archive, pipe);
    EXPECT_EQ(r.run.status, c.status) << r.run.err;
    for (const std::string& n : c.mustBeExact) {
      auto it = r.files.find(n);
      EXPECT_TRUE(it != r.files.end() && it->second == truth.at(n)) << n << "\n" << r.run.err;
      EXPECT_EQ(r.damaged.count(n), 0u) << n << " named although intact";
    }
    for (const std::string& n : c.mustBeNamed) EXPECT_EQ(r.damaged.count(n), 1u) << n << "\n" << r.run.err;
    // A file that is not the archive's data is named.
    for (const auto& [n, data] : r.files) {
      if (truth.count(n) && truth.at(n) != data) {
        EXPECT_EQ(r.damaged.count(n), 1u) << n << " damaged but not named";
      }
    }
    if (!c.summary.empty()) {
      EXPECT_EQ(r.summary, c.summary) << r.run.err;
    }
  }
}

std::set<std::string> allBut(const Mixed& m, std::set<std::string> except) {
  std::set<std::string> s;
  for (const auto& n : m.order)
    if (!except.count(n)) s.insert(n);
  return s;
}

TEST(Recover, DamageKinds) {
  Mixed m = mixedArchive();
  const std::string& good = m.zip.bytes();
  auto at = [&](size_t entry, size_t delta) { return m.zip.offsetOf(entry) + delta; };
  auto overwrite = [&](size_t pos, const std::string& with) {
    std::string d = good;
    d.replace(pos, with.size(), with);
    return d;
  };
  auto sizeAt = [&](size_t entry) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(good.data()) + at(entry, 18);
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
  };
  std::string stub = "MZ" + randomData(3000, 50);
  const size_t f3 = 4, f1 = 2, f2 = 3;  // entry indexes: f3.bin stored, f1.txt deflated, f2.txt deflated
  const DamageCase cases[] = {
      {"sound archive", good, allBut(m, {}), {}, "9 entries intact, 0 damaged, 0 bytes skipped", 0},
      {"64 bytes overwritten in stored data", overwrite(at(f3, 30 + 12 + 500), std::string(64, 'X')),
       allBut(m, {"docs/f3.bin"}), {"docs/f3.bin"}, "8 entries intact, 1 damaged, 0 bytes skipped", 1},
      {"64 bytes overwritten in deflated data", overwrite(at(f1, 30 + 12 + 300), randomData(64, 51)),
       allBut(m, {"docs/f1.txt"}), {"docs/f1.txt"}, "8 entries intact, 1 damaged, 0 bytes skipped", 1},
      {"a deflated entry's size overwritten", overwrite(at(f1, 18), le32(0x7fffffff)), allBut(m, {}), {},
       "9 entries intact, 0 damaged, 0 bytes skipped", 0},
      {"a deflated entry's size 2 bytes too large", overwrite(at(f1, 18), le32(sizeAt(f1) + 2)),
       allBut(m, {}), {}, "9 entries intact, 0 damaged, 0 bytes skipped", 0},
      {"a stored entry's size too large, inside the archive", overwrite(at(f3, 18), le32(3300 + 500)), allBut(m, {}),
       {}, "9 entries intact, 0 damaged, 0 bytes skipped", 0},
      {"a local header's signature overwritten", overwrite(at(f2, 0), "XXXX"), allBut(m, {"docs/f2.txt"}), {}, "", 1},
      {"4 KiB zeroed across two entries", overwrite(at(f2, 100), std::string(4096, '\0')),
       allBut(m, {"docs/f2.txt", "docs/f3.bin"}), {}, "", 1},
      {"garbage between entries", good.substr(0, at(f2, 0)) + randomData(777, 52) + good.substr(at(f2, 0)),
       allBut(m, {}), {}, "9 entries intact, 0 damaged, 777 bytes skipped", 1},
      {"a self-extracting stub in front", stub + good, allBut(m, {}), {},
       "9 entries intact, 0 damaged, 0 bytes skipped", 0},
      {"the first local header's signature overwritten (no stub: the central directory says so)",
       overwrite(at(0, 0), "XXXX"), allBut(m, {m.order[0]}), {}, "", 1},
      {"cut inside an entry's data", good.substr(0, at(f2, 200)), allBut(m, {"docs/f2.txt", "docs/f3.bin", "docs/f4.txt",
                                                                           "docs/f5.txt", "docs/f6.bin", "docs/f7.txt"}),
       {"docs/f2.txt"}, "3 entries intact, 1 damaged, 0 bytes skipped", 1},
      {"cut between entries", good.substr(0, at(f2, 0)), allBut(m, {"docs/f2.txt", "docs/f3.bin", "docs/f4.txt",
                                                                    "docs/f5.txt", "docs/f6.bin", "docs/f7.txt"}),
       {}, "3 entries intact, 0 damaged, 0 bytes skipped", 1},  // the end record is missing
      {"cut inside a local header", good.substr(0, at(f2, 20)), allBut(m, {"docs/f2.txt", "docs/f3.bin", "docs/f4.txt",
                                                                           "docs/f5.txt", "docs/f6.bin", "docs/f7.txt"}),
       {}, "3 entries intact, 0 damaged, 20 bytes skipped", 1},
      {"damage in the streamed entry", overwrite(at(5, 30 + 11 + 40), randomData(64, 53)), allBut(m, {"docs/f4.txt"}),
       {"docs/f4.txt"}, "", 1},
  };
  for (const DamageCase& c : cases) expectRecovery(c, m.files);
}

// A stored entry's sizes that cannot both be right, or (in a file) that run past the end:
// its data runs to the next plausible record, and it is whole only when its CRC-32 matches
// and one of the sizes is the length found (a size that claims more than is there is damage).
// With both sizes wrong, the central directory's sizes then get it out whole.
TEST(Recover, StoredEntryWhoseSizeCannotBeTrusted) {
  Mixed m = mixedArchive();
  for (bool both : {false, true}) {
    std::string d = m.zip.bytes();
    d.replace(m.zip.offsetOf(4) + 18, 4, le32(0x7fffffff));
    if (both) d.replace(m.zip.offsetOf(4) + 22, 4, le32(0x7fffffff));
    DamageCase c = both ? DamageCase{"both sizes past the end", d, allBut(m, {"docs/f3.bin"}), {"docs/f3.bin"},
                                     "9 entries intact, 0 damaged, 0 bytes skipped", 1, true}
                        : DamageCase{"compressed size past the end", d, allBut(m, {}), {},
                                     "9 entries intact, 0 damaged, 0 bytes skipped", 0};
    expectRecovery(c, m.files);
    if (!both) continue;
    Result r = recover(d, false);
    EXPECT_EQ(r.files["docs/f3.bin"], m.files.at("docs/f3.bin"));
    EXPECT_NE(maskLines(r.run.err).find("[witness.cpp,#]Recovered through the central directory[docs/f3.bin]\n"),
              std::string::npos)
        << r.run.err;
  }
}

// A stored archive inside an entry: damage to the outer entry must not make its inner
// headers pass for the outer archive's entries.
TEST(Recover, NestedStoredArchiveIsNotTakenForTheOuterOne) {
  std::string inner = ZipBuilder().stored("inner.txt", textData(4000, 60)).finish().bytes();
  std::string outerData = randomData(2000, 61) + inner + randomData(2000, 62);
  ZipBuilder outer;
  outer.stored("nested.zip", outerData).deflated("after.txt", textData(3000, 63)).finish();
  std::string d = outer.bytes();
  d.replace(30 + 10 + 100, 64, std::string(64, 'X'));  // inside the outer entry, before the inner archive
  Tree truth = {{"nested.zip", outerData}, {"after.txt", textData(3000, 63)}};
  DamageCase c{"nested archive", d, {"after.txt"}, {"nested.zip"}, "1 entries intact, 1 damaged, 0 bytes skipped", 1};
  expectRecovery(c, truth);
  Result r = recover(d, false);
  EXPECT_EQ(r.files.count("inner.txt"), 0u);
}

// A signed data descriptor after an entry that gave its sizes in the local header (with or
// without flag bit 3, even one whose sizes say otherwise: the header's CRC-32 and sizes held
// the data) is a record of its own, for recovery as for extraction: both call the archive
// whole and leave the same files.
TEST(Recover, DescriptorAfterASizedEntryIsARecord) {
  const std::string a = textData(3000, 64);
  const std::string b = textData(2000, 65);
  EntryOpts plain = opts(8);
  plain.descriptor = true;
  EntryOpts flagged = opts(8, 0x0008);  // flag bit 3
  flagged.descriptor = true;
  flagged.descriptorUncompSize = a.size() + 1;
  for (const auto& [what, o] : {std::pair{"without flag bit 3", plain}, std::pair{"sizes that disagree", flagged}}) {
    SCOPED_TRACE(what);
    const std::string archive = ZipBuilder().entry("a.txt", a, o).deflated("b.txt", b).finish().bytes();
    const Tree truth = {{"a.txt", a}, {"b.txt", b}};
    DamageCase c{what, archive, {"a.txt", "b.txt"}, {}, "2 entries intact, 0 damaged, 0 bytes skipped", 0};
    expectRecovery(c, truth);
    Outcome d = runOn(archive, "d");
    EXPECT_EQ(d.run.status, 0) << d.run.err;
    EXPECT_EQ(d.files, truth);
  }
}

// A streamed entry whose damage the decoder finds only after it has read on through the
// entries behind it: here its data turns into a stored block that runs over them, and then
// into a bad block type (or into the next entry's own deflate stream, whose descriptor it
// takes for its own, or on to the end of the archive). Every entry inside the span the decoder consumed still comes out,
// from a file and through a pipe.
TEST(Recover, DamagedStreamedEntryDoesNotSwallowItsNeighbours) {
  const std::string a = textData(20000, 70), b = textData(5000, 71), c = "\x07" + textData(3000, 72),
                    d = textData(4000, 73);
  const std::string opened = deflateRawOpen(a);  // ends on a byte boundary, no final block
  // The archive with A's data followed by a stored block header of length `len`.
  auto build = [&](uint16_t len, bool withDescriptorOfB) {
    EntryOpts damagedA = streamedOpts(8);
    damagedA.descriptor = false;
    damagedA.stored = opened + std::string(1, '\0') + le16(len) + le16(static_cast<uint16_t>(~len));
    ZipBuilder z;
    z.entry("a.txt", a, damagedA);
    z.entry("b.txt", b, streamedOpts(8, withDescriptorOfB));
    z.stored("c.bin", c);
    z.entry("d.txt", d, streamedOpts(8));
    return z.finish();
  };
  ZipBuilder probe = build(0, true);
  const size_t contentAt = probe.offsetOf(0) + 30 + 5 + opened.size() + 5;  // the stored block's first byte
  const size_t bData = probe.offsetOf(1) + 30 + 5;
  const size_t cData = probe.offsetOf(2) + 30 + 5;
  const Tree truth = {{"a.txt", a}, {"b.txt", b}, {"c.bin", c}, {"d.txt", d}};
  const DamageCase cases[] = {
      // The stored block ends on c.bin's first byte, 0x07: an invalid block type.
      {"the decoder runs over two entries", build(static_cast<uint16_t>(cData - contentAt), true).bytes(),
       {"b.txt", "c.bin", "d.txt"}, {"a.txt"}, "3 entries intact, 1 damaged, 0 bytes skipped", 1},
      // The stored block ends where b.txt's deflate data begins: a.txt's stream then ends
      // with b.txt's and takes b.txt's descriptor.
      {"the decoder falls into step with the next entry", build(static_cast<uint16_t>(bData - contentAt), true).bytes(),
       {"b.txt", "c.bin", "d.txt"}, {"a.txt"}, "3 entries intact, 1 damaged, 0 bytes skipped", 1},
      // The stored block runs past the end of the archive: the central directory is inside.
      {"the decoder runs to the end of the archive", build(0xFFFF, true).bytes(), {"b.txt", "c.bin", "d.txt"},
       {"a.txt"}, "3 entries intact, 1 damaged, 0 bytes skipped", 1},
  };
  for (const DamageCase& k : cases) expectRecovery(k, truth);
}

// The central directory as a second witness, from a file: an entry whose local header was
// destroyed (or says otherwise than its central header) is read again at the offset the
// central header gives, with that header's fields, and kept only when its CRC-32 and sizes
// hold. Through a pipe there is no second reading, but the walk keeps the bytes it passed
// over, from which such an entry comes out as from the file; one the kept bytes do not prove
// is still named by the central directory.
TEST(Recover, CentralDirectoryIsASecondWitness) {
  const std::string a = textData(6000, 80), b = randomData(3000, 81), c = textData(5000, 82), d = textData(4000, 83);
  const std::string sameExtra("\xfe\xca\x00\x00", 4);  // the builder's central extra field
  auto withExtra = [&](EntryOpts o) {
    if (o.extra.empty()) o.extra = sameExtra;
    o.centralTruth = true;
    return o;
  };
  EntryOpts storedB = opts(0);
  auto build = [&](EntryOpts forC) {
    ZipBuilder z;
    z.entry("a.txt", a, withExtra(opts(8)));
    z.entry("b.bin", b, withExtra(storedB));
    z.entry("c.txt", c, withExtra(forC));
    z.entry("d.txt", d, withExtra(opts(8)));
    return z.finish();
  };
  const ZipBuilder sound = build(opts(8));
  const ZipBuilder streamed = build(streamedOpts(8));
  EntryOpts timed = opts(8);
  timed.extra = le16(0x5455) + le16(5) + std::string(1, '\x01') + le32(1600000000);  // longer than the central one
  const ZipBuilder longerLocal = build(timed);
  auto overwrite = [](std::string bytes, size_t at, const std::string& with) { return bytes.replace(at, with.size(), with); };
  const std::string x32(32, 'X');
  auto centralOf = [](const ZipBuilder& z, size_t i) {  // the central header of entry i
    size_t at = z.bytes().find("PK\x01\x02");
    for (size_t k = 0; k < i; k++) at = z.bytes().find("PK\x01\x02", at + 4);
    return at;
  };
  const Tree truth = {{"a.txt", a}, {"b.bin", b}, {"c.txt", c}, {"d.txt", d}};
  // The scan passes over a destroyed header and its entry's data.
  auto skipped = [](const ZipBuilder& z, size_t i) { return std::to_string(z.offsetOf(i + 1) - z.offsetOf(i)); };
  struct WitnessCase {
    std::string name;
    std::string archive;
    Tree files;          // from a file
    std::string lines;   // the witness's lines, in order
    std::string summary;
    // Through a pipe: kSame where the walk kept the bytes it passed over and the entry comes
    // out of them as from the file (files, lines, summary), else the witness's lines.
    std::string pipeLines;
  };
  const std::string kSame = "as from the file";
  auto named = [](const std::string& name) { return "[witness.cpp,#]Damaged entry, lost, named by the central directory[" + name + "]\n"; };
  const std::string rec = "[witness.cpp,#]Recovered through the central directory[";
  const WitnessCase cases[] = {
      {"a deflated entry's local header destroyed", overwrite(sound.bytes(), sound.offsetOf(2), x32), truth,
       rec + "c.txt]\n", "4 entries intact, 0 damaged, " + skipped(sound, 2) + " bytes skipped", kSame},
      {"a stored entry's local header destroyed", overwrite(sound.bytes(), sound.offsetOf(1), x32), truth,
       rec + "b.bin]\n", "4 entries intact, 0 damaged, " + skipped(sound, 1) + " bytes skipped", kSame},
      {"a streamed entry's local header destroyed", overwrite(streamed.bytes(), streamed.offsetOf(2), x32), truth,
       rec + "c.txt]\n", "4 entries intact, 0 damaged, " + skipped(streamed, 2) + " bytes skipped", kSame},
      {"a local header's signature damaged, its extra field longer than the central one",
       overwrite(longerLocal.bytes(), longerLocal.offsetOf(2), "XXXX"), truth, rec + "c.txt]\n",
       "4 entries intact, 0 damaged, " + skipped(longerLocal, 2) + " bytes skipped", kSame},
      {"a local header's CRC-32 damaged", overwrite(sound.bytes(), sound.offsetOf(0) + 14, "XX"), truth,
       rec + "a.txt]\n", "4 entries intact, 0 damaged, 0 bytes skipped", ""},  // the walk read it: nothing kept
      {"a central header whose CRC-32 lies", overwrite(overwrite(sound.bytes(), sound.offsetOf(2), x32), centralOf(sound, 2) + 16, "XXXX"),
       {{"a.txt", a}, {"b.bin", b}, {"d.txt", d}},
       "[witness.cpp,#]Damaged entry, lost, not recovered through the central directory[c.txt]\n",
       "3 entries intact, 1 damaged, " + skipped(sound, 2) + " bytes skipped", named("c.txt")},
      {"a central header whose size lies", overwrite(overwrite(sound.bytes(), sound.offsetOf(1), x32), centralOf(sound, 1) + 20, le32(2999) + le32(2999)),
       {{"a.txt", a}, {"c.txt", c}, {"d.txt", d}},
       "[witness.cpp,#]Damaged entry, lost, not recovered through the central directory[b.bin]\n",
       "3 entries intact, 1 damaged, " + skipped(sound, 1) + " bytes skipped", named("b.bin")},
  };
  static const std::regex witnessLine(R"(\[witness\.cpp,#\][^\n]*\n)");
  for (const WitnessCase& k : cases) {
    SCOPED_TRACE(k.name);
    Result r = recover(k.archive, false);
    EXPECT_EQ(r.run.status, 1) << r.run.err;
    EXPECT_EQ(treeDiff(r.files, k.files), "") << r.run.err;
    std::string lines;
    std::string masked = maskLines(r.run.err);
    for (std::sregex_iterator it(masked.begin(), masked.end(), witnessLine), end; it != end; ++it) lines += it->str();
    EXPECT_EQ(lines, k.lines) << r.run.err;
    EXPECT_EQ(r.summary, k.summary) << r.run.err;
    // Through a pipe the archive cannot be read a second time, but the bytes the walk passed
    // over are kept for the central directory's records.
    Result p = recover(k.archive, true);
    std::string pipeLines;
    masked = maskLines(p.run.err);
    for (std::sregex_iterator it(masked.begin(), masked.end(), witnessLine), end; it != end; ++it) pipeLines += it->str();
    if (k.pipeLines == kSame) {
      EXPECT_EQ(treeDiff(p.files, k.files), "") << p.run.err;
      EXPECT_EQ(pipeLines, k.lines) << p.run.err;
      EXPECT_EQ(p.summary, k.summary) << p.run.err;
    } else {
      EXPECT_EQ(pipeLines, k.pipeLines) << p.run.err;
    }
  }
}

// A damaged entry whose local header and central header agree is not read again, and an
// entry read whole by the walk is never written twice: a sound archive and a damaged one
// say nothing of the central directory.
TEST(Recover, CentralDirectoryIsNotAskedWhatTheWalkKnows) {
  Mixed m = mixedArchive();
  std::string d = m.zip.bytes();
  d.replace(m.zip.offsetOf(2) + 30 + 12 + 300, 64, randomData(64, 84));  // inside f1.txt's data
  for (const std::string& archive : {m.zip.bytes(), d}) {
    Result r = recover(archive, false);
    EXPECT_EQ(r.run.err.find("witness.cpp"), std::string::npos) << r.run.err;
  }
}

// Damage that takes every local header: the walk goes back to the central directory, and
// every entry it names is named as lost; through a pipe too, where the rest of the archive
// fits in the input buffer.
TEST(Recover, EveryLocalHeaderGoneTheCentralDirectoryNamesTheEntries) {
  ZipBuilder z;
  z.deflated("a.txt", textData(900, 97)).deflated("b.txt", textData(800, 98)).finish();
  std::string d = z.bytes();
  const size_t central = d.find("PK\x01\x02");
  d.replace(0, central, std::string(central, '\0'));
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "through a pipe" : "from a file");
    Result r = recover(d, pipe);
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(r.damaged, (std::set<std::string>{"a.txt", "b.txt"})) << r.run.err;
    EXPECT_NE(maskLines(r.run.err).find("Skipped " + std::to_string(central) + " bytes at offset 0\n"), std::string::npos)
        << r.run.err;
    EXPECT_EQ(r.summary, "0 entries intact, 2 damaged, " + std::to_string(central) + " bytes skipped");
  }
}

}  // namespace
}  // namespace zt
