// Hostile input end to end: an archive cut at every byte, each entry damaged in turn, and
// a table of hostile names. Whatever the input, a run ends normally, leaves nothing outside
// its working directory, and whatever the archive still holds intact comes out byte-exact.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e.h"
#include "zuroz.h"

namespace zt {
namespace {

// ---- confined runs

// The leaf name the hostile names try to plant outside the run directory.
const std::string kProbe = "zipsieve-escape-probe";

struct Confined {
  RunResult run;        // messages with their line numbers masked
  Tree files;           // below the run directory
  std::string outside;  // what the run left elsewhere; empty when nothing
};

// The run directory lies three levels below the scratch directory, so that a name climbing
// out of it by up to three levels lands in the scratch directory and is seen there; beyond
// that, the probe name is looked for in every directory above.
Confined runConfined(const std::string& archive, const std::string& mode = "d",
                     const std::vector<std::string>& options = {}) {
  Scratch s;
  std::string path = archiveFile(s, archive);
  fs::path cwd = s / "x" / "b" / "c";
  fs::create_directories(cwd);
  std::vector<fs::path> probes;  // the probe name in every directory above the scratch one
  for (fs::path p = s.dir(); p != p.root_path(); p = p.parent_path()) {
    std::error_code ec;
    if (!fs::exists(p.parent_path() / kProbe, ec)) probes.push_back(p.parent_path() / kProbe);
  }
  Confined c;
  std::vector<std::string> args = options;
  args.push_back(mode);
  args.push_back(path);
  c.run = spawnZipsieve(cwd, args);
  c.run.err = maskLines(c.run.err);
  c.run.out = maskLines(c.run.out);
  c.files = readTree(cwd);
  for (const auto& [p, data] : readTree(s.dir())) {
    bool ours = p == "a.zip" || p == "x/" || p == "x/b/" || p == "x/b/.stdout" || p == "x/b/.stderr" ||
                p.rfind("x/b/c/", 0) == 0;
    if (!ours) c.outside += " " + p;
  }
  if (readFile(path) != archive) c.outside += " (the archive changed)";
  for (const fs::path& p : probes) {
    std::error_code ec;
    if (fs::exists(p, ec)) c.outside += " " + p.string();
  }
  return c;
}

// Under a checker such as valgrind every run is slow: the sweeps then take every fourth case.
size_t wrapperStride() { return zipsieveWrapped() ? 4 : 1; }

// Runs check(i) for every i below n on a few threads; the failures, in order of i.
std::vector<std::string> sweep(size_t n, const std::function<std::string(size_t)>& check) {
  std::vector<std::string> result(n);
  std::atomic<size_t> next{0};
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < n;) {
        try {
          result[i] = check(i);
        } catch (const std::exception& e) {
          result[i] = std::string("exception: ") + e.what();
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  std::vector<std::string> failures;
  for (auto& r : result)
    if (!r.empty()) failures.push_back(r);
  return failures;
}

std::string firstFailures(const std::vector<std::string>& failures) {
  std::string s;
  for (size_t i = 0; i < failures.size() && i < 10; i++) s += failures[i] + "\n";
  return s;
}

// What every run must show, whatever its input: a status that says whole (0) or not (1).
std::string basicFailure(const Confined& c) {
  if (c.run.status != 0 && c.run.status != 1) return "status " + std::to_string(c.run.status) + "; " + c.run.err;
  if (!c.outside.empty()) return "written outside the run directory:" + c.outside;
  return "";
}

// A run that says it was whole left exactly the archive's tree.
std::string zeroMeansWhole(const Confined& c, const Tree& whole) {
  if (c.run.status != 0 || c.files == whole) return "";
  return "status 0, but the tree is not the archive's:" + treeDiff(c.files, whole) + " messages: " + c.run.err;
}

// ---- an archive laid out entry by entry

// One entry of a test archive: method 0 (stored) or 8 (deflated); a name that ends in '/'
// is a directory.
struct Member {
  std::string name;
  std::string content;
  uint16_t method;
};

// The archive of some members, with each entry's local header, data and end offsets.
struct Layout {
  std::vector<Member> members;
  std::string bytes;
  std::vector<size_t> header, data, end;
  size_t central = 0;

  // `change` may adjust the options of each entry before it is written.
  explicit Layout(std::vector<Member> ms, const std::function<void(size_t, EntryOpts&)>& change = {})
      : members(std::move(ms)) {
    ZipBuilder b;
    for (size_t i = 0; i < members.size(); i++) {
      EntryOpts o;
      o.method = members[i].method;
      if (change) change(i, o);
      header.push_back(b.size());
      data.push_back(b.size() + 30 + members[i].name.size() + o.extra.size());
      b.entry(members[i].name, members[i].content, o);
      end.push_back(b.size());
    }
    central = b.size();
    bytes = b.centralDirectory().endRecord("end of archive").bytes();
  }

  std::string dataOf(size_t i) const { return bytes.substr(data[i], end[i] - data[i]); }
};

// The files and directories that intact members give, with the directories along names.
Tree treeOf(const std::vector<Member>& members, const std::vector<bool>& intact) {
  Tree t;
  for (size_t i = 0; i < members.size(); i++) {
    if (!intact[i]) continue;
    const std::string& n = members[i].name;
    for (size_t p = n.find('/'); p != std::string::npos; p = n.find('/', p + 1)) t[n.substr(0, p + 1)] = "";
    if (n.back() != '/') t[n] = members[i].content;
  }
  return t;
}

bool isPrefix(const std::string& part, const std::string& whole) {
  return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

const std::string kLocalSig("PK\x03\x04", 4);

// ---- cut at every byte

// Directories, stored and deflated entries, an empty file, an entry of random bytes (which
// deflate keeps in stored blocks), the central directory and an end record with a comment.
std::vector<Member> mixedMembers() {
  return {{"d/", "", 0},
          {"d/s.txt", textData(40, 7), 0},
          {"d/t.txt", textData(900, 8), 8},
          {"e", "", 0},
          {"d/e/", "", 0},
          {"d/e/r.bin", randomData(120, 9), 8},
          {"z", "zz", 8}};
}

// Cuts `lay` at every byte (every `dStride`th in mode d, `rStride`th in mode r): every entry
// that lies wholly before the cut comes out byte-exact; of the entry the cut falls in, at
// most a first part (a directory is made as soon as its header is read). The failures, and
// the number of runs in *runCount.
std::vector<std::string> cutSweep(const Layout& lay, size_t dStride, size_t rStride, size_t* runCount) {
  const std::vector<Member>& ms = lay.members;
  const size_t cuts = lay.bytes.size() + 1;
  std::vector<std::pair<std::string, size_t>> runs;
  for (size_t cut = 0; cut < cuts; cut += dStride * wrapperStride()) runs.push_back({"d", cut});
  for (size_t cut = 0; cut < cuts; cut += rStride * wrapperStride()) runs.push_back({"r", cut});
  *runCount = runs.size();
  return sweep(runs.size(), [&](size_t n) -> std::string {
    const auto& [mode, cut] = runs[n];
    Confined c = runConfined(lay.bytes.substr(0, cut), mode);
    std::string where = "mode " + mode + ", cut at " + std::to_string(cut) + ": ";
    if (std::string f = basicFailure(c); !f.empty()) return where + f;
    // Only the whole archive is whole: a cut anywhere, even between entries, fails the run.
    if ((c.run.status == 0) != (cut == lay.bytes.size()))
      return where + "status " + std::to_string(c.run.status) + "; " + c.run.err;
    std::vector<bool> whole(ms.size());
    for (size_t i = 0; i < ms.size(); i++) whole[i] = lay.end[i] <= cut;
    Tree want = treeOf(ms, whole);
    for (size_t i = 0; i < ms.size(); i++) {
      bool cutInside = lay.header[i] < cut && cut < lay.end[i];
      auto it = c.files.find(ms[i].name);
      if (!cutInside || it == c.files.end()) continue;
      if (ms[i].name.back() != '/' && !isPrefix(it->second, ms[i].content))
        return where + ms[i].name + " is not a first part of the entry";
      c.files.erase(it);
    }
    std::string d = treeDiff(c.files, want);
    return d.empty() ? "" : where + d + " messages: " + c.run.err;
  });
}

// Cut anywhere, extraction and recovery alike give what lies before the cut.
TEST(Sweeps, CutAtEveryByte) {
  const Layout lay(mixedMembers());
#if defined(__SANITIZE_ADDRESS__)
  const size_t recoveryStride = 3;  // the sanitizer build runs more slowly
#else
  const size_t recoveryStride = 1;
#endif
  size_t runs = 0;
  std::vector<std::string> failures = cutSweep(lay, 1, recoveryStride, &runs);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs << " cut archives failed:\n"
                                << firstFailures(failures);
  RecordProperty("cuts", static_cast<int>(lay.bytes.size() + 1));
}

// ---- damage to each entry in turn

std::vector<Member> damageMembers() {
  return {{"d/", "", 0},
          {"d/s.txt", textData(200, 11), 0},
          {"d/t.txt", textData(3000, 12), 8},
          {"r.bin", randomData(300, 13), 8},
          {"d/u.txt", textData(1500, 14), 8},
          {"z.txt", "zulu", 0}};
}

// One way of damaging entry k: its data bytes as written, and the compressed size its
// header gives.
struct Damage {
  std::string kind;
  size_t k;
  std::string data;
  uint32_t compSize;
  bool dataIntact;
};

std::string flipBit(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ (1 << (at % 8)));
  return s;
}

// Bit flips at every byte (with `stride` > 1, at every stride-th), zeroed runs, sizes too
// large (within the archive, covering the next entry, past its end) and too small, and
// flips in a chunk that runs on over the next entry.
std::vector<Damage> damages(const Layout& lay, size_t stride) {
  std::vector<Damage> all;
  for (size_t k = 0; k < lay.members.size(); k++) {
    std::string data = lay.dataOf(k);
    const uint32_t size = static_cast<uint32_t>(data.size());
    if (size == 0) continue;
    const uint32_t toNextEnd = static_cast<uint32_t>((k + 1 < lay.members.size() ? lay.end[k + 1] : lay.central) - lay.data[k]);
    const uint32_t toArchiveEnd = static_cast<uint32_t>(lay.bytes.size() - lay.data[k]);
    for (size_t at = 0; at < size; at += stride) all.push_back({"bit flip", k, flipBit(data, at), size, false});
    for (size_t at = 0; at < size; at += std::max<size_t>(8, stride)) {
      std::string z = data;
      std::fill_n(z.begin() + static_cast<long>(at), std::min<size_t>(8, size - at), '\0');
      all.push_back({"zeroed run", k, z, size, false});
    }
    all.push_back({"zeroed run", k, std::string(size, '\0'), size, false});
    for (uint32_t more : {1u, 2u, 3u, 4u, 5u, 30u})
      all.push_back({"size too large", k, data, size + more, true});
    for (uint32_t claimed : {toNextEnd, toNextEnd + 1, toArchiveEnd, toArchiveEnd + 1, size + (1u << 20), 0xFFFFFFFEu})
      if (claimed > size + 1) all.push_back({"size too large", k, data, claimed, true});
    for (uint32_t claimed : {size - 1, size - std::min(size, 4u), size / 2, 1u, 0u})
      all.push_back({"size too small", k, data, claimed, true});
    if (toNextEnd > size) {
      for (size_t at = 0; at < size; at += 4 * stride)
        all.push_back({"bit flip, chunk over the next entry", k, flipBit(data, at), toNextEnd, false});
    }
  }
  return all;
}

// Where the walk goes on after the damaged entry, as an archive offset, or nothing when it
// ends there. Damage that inflate reports leads to the first local header in the chunk;
// otherwise the walk reads on after the size the header gives; a chunk that runs past the
// end of the archive ends the walk.
std::optional<size_t> resumeAt(const Layout& lay, const std::string& archive, const Damage& d, bool reported) {
  size_t chunkEnd = lay.data[d.k] + d.compSize;
  if (chunkEnd > archive.size()) return std::nullopt;
  if (!reported) return chunkEnd;
  size_t at = archive.find(kLocalSig, lay.data[d.k]);
  if (at == std::string::npos || at + kLocalSig.size() > chunkEnd) return std::nullopt;
  return at;
}

struct Tally {
  std::map<std::string, std::map<std::string, int>> counts;  // damage kind -> outcome -> runs
  std::mutex lock;
  void add(const std::string& kind, const std::string& outcome) {
    std::lock_guard<std::mutex> g(lock);
    counts[kind][outcome]++;
  }
};

TEST(Sweeps, DamageToEachEntry) {
  const Layout sound(damageMembers());
  const std::vector<Member>& ms = sound.members;
  // The only local header signatures are the entries' own, so every search after damage
  // can only find the next entry.
  for (size_t at = sound.bytes.find(kLocalSig), i = 0; at != std::string::npos; at = sound.bytes.find(kLocalSig, at + 1), i++)
    ASSERT_EQ(at, sound.header.at(i));
#if defined(__SANITIZE_ADDRESS__)
  const size_t stride = 3;  // the sanitizer build runs more slowly: every third byte
#else
  const size_t stride = 1;
#endif
  const std::vector<Damage> all = damages(sound, stride * wrapperStride());
  Tally tally;
  std::vector<std::string> failures = sweep(all.size(), [&](size_t n) -> std::string {
    const Damage& d = all[n];
    const Layout lay(ms, [&](size_t i, EntryOpts& o) {
      if (i != d.k) return;
      o.stored = d.data;
      o.compSize = d.compSize;
    });
    Confined c = runConfined(lay.bytes);
    std::string where = d.kind + " in " + ms[d.k].name + " (size " + std::to_string(d.compSize) + "): ";
    if (std::string f = basicFailure(c); !f.empty()) return where + f;
    bool reported = c.run.err.find("inflate: [") != std::string::npos;
    if (reported && ms[d.k].method == 0) return where + "inflate ran on a stored entry";
    std::optional<size_t> resume = resumeAt(lay, lay.bytes, d, reported);

    std::vector<bool> intact(ms.size(), false);
    for (size_t i = 0; i < d.k; i++) intact[i] = true;
    bool onRecord = resume && (*resume == lay.central ||
                               std::find(lay.header.begin() + static_cast<long>(d.k) + 1, lay.header.end(), *resume) !=
                                   lay.header.end());
    for (size_t i = d.k + 1; i < ms.size(); i++) intact[i] = onRecord && lay.header[i] >= *resume;
    Tree want = treeOf(ms, intact);

    // The damaged entry itself: a stored entry's file holds exactly the bytes its size
    // covers; a deflated entry with intact data gives its whole content when the size is
    // too large and a first part of it when the size is too small.
    const std::string& name = ms[d.k].name;
    auto got = c.files.find(name);
    if (got != c.files.end() && got->second != ms[d.k].content && c.run.err.find("[" + name + "]") == std::string::npos)
      return where + "a damaged file is not named: " + c.run.err;
    bool readWhole = lay.data[d.k] + d.compSize <= lay.bytes.size();
    if (std::string f = zeroMeansWhole(c, treeOf(ms, std::vector<bool>(ms.size(), true))); !f.empty()) return where + f;
    if (ms[d.k].method == 0 && readWhole && d.compSize > 0) {
      // Stored bytes past the declared size are not the entry's.
      want[name] = lay.bytes.substr(lay.data[d.k], std::min<size_t>(d.compSize, ms[d.k].content.size()));
    } else if (ms[d.k].method == 8 && d.dataIntact && readWhole && d.compSize >= d.data.size()) {
      want[name] = ms[d.k].content;
    } else if (got != c.files.end()) {
      bool firstPart = !d.dataIntact || isPrefix(got->second, ms[d.k].content);
      if (!firstPart) return where + name + " is not a first part of the entry";
      c.files.erase(got);
    }
    if (std::string diff = treeDiff(c.files, want); !diff.empty()) return where + diff + " messages: " + c.run.err;

    std::string outcome = !readWhole ? "walk ends: chunk runs past the archive's end"
                          : !resume      ? "walk ends: damage reported, no header in the chunk"
                          : !onRecord    ? "walk ends: no record where the size ends"
                          : reported     ? "resumes at the next local header"
                                         : "goes on after the size";
    if (onRecord && d.k + 1 < ms.size() && *resume > lay.header[d.k + 1]) outcome += ", the next entry lost";
    tally.add(d.kind, outcome);
    return "";
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << all.size() << " damaged archives failed:\n"
                                << firstFailures(failures);
  std::ostringstream summary;
  for (const auto& [kind, outcomes] : tally.counts) {
    summary << kind << ":";
    for (const auto& [outcome, n] : outcomes) summary << " " << outcome << " " << n << ";";
    summary << "\n";
  }
  std::cout << summary.str();
  RecordProperty("damaged_archives", static_cast<int>(all.size()));
}

// ---- the same for entries whose sizes follow their data

// Every entry as a streaming writer makes it: flag bit 3, no sizes, a descriptor after the
// data (with its signature for deflated entries, without it for stored ones).
Layout streamedLayout(const std::vector<Member>& ms, const std::function<void(size_t, EntryOpts&)>& more = {}) {
  return Layout(ms, [&](size_t i, EntryOpts& o) {
    o = streamedOpts(ms[i].method, ms[i].method == 8);
    if (more) more(i, o);
  });
}

// Which damages the sweeps that run every archive twice or more take: all of them, every
// third under the sanitizers, every sixteenth under a checker such as valgrind.
size_t comparedStride() {
#if defined(__SANITIZE_ADDRESS__)
  const size_t stride = 3;
#else
  const size_t stride = 1;
#endif
  return stride * wrapperStride() * wrapperStride();
}

// Every damage of the sound layout (every `every`th where they are many), each as the
// archive it gives and what was damaged; `change` adjusts every entry's options first.
std::vector<std::pair<std::string, std::string>> damagedArchives(
    const Layout& sound, size_t every, const std::function<void(size_t, EntryOpts&)>& change = {}) {
  std::vector<std::pair<std::string, std::string>> archives;
  for (const Damage& d : damages(sound, every)) {
    const Layout lay(sound.members, [&](size_t i, EntryOpts& o) {
      if (change) change(i, o);
      if (i != d.k) return;
      o.stored = d.data;
      o.compSize = d.compSize;
    });
    archives.push_back({d.kind + " in entry " + std::to_string(d.k) + ", " + sound.members[d.k].name + " (size " +
                            std::to_string(d.compSize) + ")",
                        lay.bytes});
  }
  return archives;
}

// Deflated entries are decoded first by ISA-L and kept only when their CRC-32 and sizes
// prove them; otherwise zlib decodes them again. Whatever the damage, to entries that give
// their sizes first or after their data, every mode must leave the files, messages and
// status that zlib alone gives.
TEST(Sweeps, FastInflateAgreesWithZlibOnEveryDamage) {
  const size_t every = comparedStride();
  std::vector<std::pair<std::string, std::string>> archives;  // what was damaged, the archive
  // Sizes in the header, and for one entry in a descriptor after the data too.
  auto sized = [](size_t i, EntryOpts& o) {
    if (i == 4) o.flags |= 0x0008;
  };
  const Layout sound(damageMembers(), sized);
  archives = damagedArchives(sound, every, sized);
  // Sizes after the data only: the damage may fall in the descriptor too.
  const Layout streamed = streamedLayout(damageMembers());
  for (size_t k = 0; k < streamed.members.size(); k++) {
    for (size_t at = streamed.data[k]; at < streamed.end[k]; at += every) {
      archives.push_back({"bit flip at " + std::to_string(at) + " of streamed " + streamed.members[k].name,
                          flipBit(streamed.bytes, at)});
    }
  }
  // Directories that only an entry's file makes, along a name with empty and "." components:
  // a failed attempt must not leave them behind.
  const Layout undeclared({{"n//./m/x.txt", textData(2000, 15), 8}, {"z", "z", 0}});
  for (size_t at = undeclared.data[0]; at < undeclared.end[0]; at += every)
    archives.push_back({"bit flip at " + std::to_string(at) + " of n//./m/x.txt", flipBit(undeclared.bytes, at)});
  const char* modes[] = {"d", "r", "t"};
  std::vector<std::string> failures = sweep(archives.size() * 3, [&](size_t n) -> std::string {
    const auto& [what, archive] = archives[n / 3];
    const char* mode = modes[n % 3];
    Confined fast = runConfined(archive, mode);
    Confined zlib = runConfined(archive, mode, {"--zlib-only", "--threads=1"});
    std::string where = std::string("mode ") + mode + ", " + what + ": ";
    if (fast.run.status != zlib.run.status)
      return where + "status " + std::to_string(fast.run.status) + ", zlib alone " + std::to_string(zlib.run.status);
    if (fast.run.err != zlib.run.err) return where + "messages\n" + fast.run.err + "zlib alone:\n" + zlib.run.err;
    if (std::string diff = treeDiff(fast.files, zlib.files); !diff.empty()) return where + diff;
    return "";
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << archives.size() * 3 << " runs differ:\n"
                                << firstFailures(failures);
}

// A row of deflated entries, most of them in one directory as most archives hold them, with
// what entries decoded ahead of the walk must still leave to walk order: a name given twice,
// a file where a later entry needs a directory (or is one), a directory that only an entry's
// file makes, directory entries and stored entries between the deflated ones.
std::vector<Member> rowMembers() {
  return {{"a/", "", 0},
          {"a/1.txt", textData(3000, 21), 8},
          {"a/2.txt", textData(2000, 22), 8},
          {"b.txt", textData(1000, 23), 8},
          {"s.txt", textData(700, 19), 0},
          {"c/d/", "", 0},
          {"a/1.txt", textData(1500, 24), 8},
          {"c/d/e.txt", textData(600, 20), 8},
          {"f", textData(500, 25), 8},
          {"f/", "", 0},
          {"f/g", textData(500, 26), 8},
          {"n/m.txt", textData(800, 27), 8},
          {"n/o.txt", textData(900, 28), 8},
          {"r.bin", randomData(400, 29), 8},
          {"z.txt", "zulu", 0}};
}

// The differences between two runs of one archive: status, messages, files.
std::string runsDiffer(const Confined& got, const Confined& want) {
  if (got.run.status != want.run.status)
    return "status " + std::to_string(got.run.status) + ", on one thread " + std::to_string(want.run.status);
  if (got.run.err != want.run.err) return "messages\n" + got.run.err + "on one thread:\n" + want.run.err;
  if (got.run.out != want.run.out) return "standard output\n" + got.run.out + "on one thread:\n" + want.run.out;
  return treeDiff(got.files, want.files);
}

// Entries decoded ahead of the walk by several threads are committed in walk order, and one
// that fails takes the later ones back: whatever the damage or the cut, extraction on eight
// threads leaves the files, messages and status of one thread with zlib alone.
TEST(Sweeps, ParallelEntriesAgreeWithOneThread) {
  const size_t every = comparedStride();
  const Layout sound(rowMembers());
  std::vector<std::pair<std::string, std::string>> archives = damagedArchives(sound, every);
  archives.push_back({"the sound archive", sound.bytes});
  for (size_t k = 0; k < sound.members.size(); k++) {
    const Layout wrongCrc(sound.members, [&](size_t i, EntryOpts& o) {
      if (i == k) o.crc = crc32Of(sound.members[i].content) ^ 1;
    });
    archives.push_back({"wrong CRC-32 in entry " + std::to_string(k), wrongCrc.bytes});
  }
  for (size_t cut = 0; cut <= sound.bytes.size(); cut += 7 * every)
    archives.push_back({"cut at " + std::to_string(cut), sound.bytes.substr(0, cut)});
  std::vector<std::string> failures = sweep(archives.size(), [&](size_t n) -> std::string {
    const auto& [what, archive] = archives[n];
    // Every other run with the report on standard output, compared with the files and words.
    const std::vector<std::string> report = n % 2 ? std::vector<std::string>{"--report=-"} : std::vector<std::string>{};
    std::vector<std::string> many = {"--threads=8"}, one = {"--zlib-only", "--threads=1"};
    many.insert(many.end(), report.begin(), report.end());
    one.insert(one.end(), report.begin(), report.end());
    Confined ahead = runConfined(archive, "d", many);
    if (std::string f = basicFailure(ahead); !f.empty()) return what + ": " + f;
    Confined alone = runConfined(archive, "d", one);
    std::string diff = runsDiffer(ahead, alone);
    return diff.empty() ? "" : what + ": " + diff;
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << archives.size() << " runs differ:\n"
                                << firstFailures(failures);
}

// Recovery and testing decode the same entries ahead of the walk, and one that does not
// prove itself takes the later ones back, with the spans skipped since: on the same damage,
// cuts and wrong CRC-32s (r and t taking every other archive in turn), and with one entry
// that the walk reads itself (its sizes given again in a descriptor), eight threads leave
// the files, messages, report and status of one thread with zlib alone.
TEST(Sweeps, ParallelRecoveryAndTestingAgreeWithOneThread) {
  const size_t every = comparedStride();
  auto walksOwn = [](size_t i, EntryOpts& o) {
    if (i == 3) o.flags |= 0x0008;
  };
  const Layout sound(rowMembers(), walksOwn);
  std::vector<std::pair<std::string, std::string>> archives = damagedArchives(sound, every, walksOwn);
  archives.push_back({"the sound archive", sound.bytes});
  archives.push_back({"the sound archive", sound.bytes});
  for (size_t k = 0; k < sound.members.size(); k++) {
    const Layout wrongCrc(sound.members, [&](size_t i, EntryOpts& o) {
      walksOwn(i, o);
      if (i == k) o.crc = crc32Of(sound.members[i].content) ^ 1;
    });
    archives.push_back({"wrong CRC-32 in entry " + std::to_string(k), wrongCrc.bytes});
    archives.push_back({"wrong CRC-32 in entry " + std::to_string(k), wrongCrc.bytes});
  }
  for (size_t cut = 0; cut <= sound.bytes.size(); cut += 7 * every)
    archives.push_back({"cut at " + std::to_string(cut), sound.bytes.substr(0, cut)});
  std::vector<std::string> failures = sweep(archives.size(), [&](size_t n) -> std::string {
    const auto& [what, archive] = archives[n];
    const char* mode = n % 2 ? "t" : "r";
    const std::string where = std::string("mode ") + mode + ", " + what + ": ";
    Confined ahead = runConfined(archive, mode, {"--threads=8", "--report=-"});
    if (std::string f = basicFailure(ahead); !f.empty()) return where + f;
    Confined alone = runConfined(archive, mode, {"--zlib-only", "--threads=1", "--report=-"});
    std::string diff = runsDiffer(ahead, alone);
    return diff.empty() ? "" : where + diff;
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << archives.size() << " runs differ:\n"
                                << firstFailures(failures);
}

TEST(Sweeps, StreamedCutAtEveryByte) {
  const Layout lay = streamedLayout(mixedMembers());
#if defined(__SANITIZE_ADDRESS__)
  const size_t stride = 3;
#else
  const size_t stride = 1;
#endif
  size_t runs = 0;
  std::vector<std::string> failures = cutSweep(lay, stride, stride, &runs);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs << " cut archives failed:\n"
                                << firstFailures(failures);
}

// Damage in each streamed entry's data: whatever it does to that entry, the entries before it
// are exact, nothing lands outside the run directory, and recovery names what it spoils.
TEST(Sweeps, StreamedDamageToEachEntry) {
  const std::vector<Member> ms = mixedMembers();
  const Layout sound = streamedLayout(ms);
#if defined(__SANITIZE_ADDRESS__)
  const size_t stride = 7;
#else
  const size_t stride = 2;
#endif
  struct Case {
    size_t k;
    std::string data;
  };
  std::vector<Case> cases;
  for (size_t k = 0; k < ms.size(); k++) {
    std::string data = sound.bytes.substr(sound.data[k], sound.end[k] - sound.data[k]);
    size_t len = data.size() - (ms[k].method == 8 ? 16 : 12);  // the data, without its descriptor
    data.resize(len);
    for (size_t at = 0; at < len; at += stride * wrapperStride()) {
      cases.push_back({k, flipBit(data, at)});
      std::string zeroed = data;
      zeroed.replace(at, std::min<size_t>(8, len - at), std::min<size_t>(8, len - at), '\0');
      cases.push_back({k, zeroed});
    }
  }
  std::vector<std::pair<std::string, size_t>> runs;
  for (const char* mode : {"d", "r"})
    for (size_t i = 0; i < cases.size(); i++) runs.push_back({mode, i});
  std::vector<std::string> failures = sweep(runs.size(), [&](size_t n) -> std::string {
    const auto& [mode, i] = runs[n];
    const Case& d = cases[i];
    const Layout lay = streamedLayout(ms, [&](size_t j, EntryOpts& o) {
      if (j == d.k) o.stored = d.data;
    });
    Confined c = runConfined(lay.bytes, mode);
    std::string where = "mode " + mode + ", damage in " + ms[d.k].name + " (case " + std::to_string(i) + "): ";
    if (std::string f = basicFailure(c); !f.empty()) return where + f;
    if (std::string f = zeroMeansWhole(c, treeOf(ms, std::vector<bool>(ms.size(), true))); !f.empty()) return where + f;
    std::vector<bool> before(ms.size(), false);
    for (size_t j = 0; j < d.k; j++) before[j] = true;
    for (const auto& [name, data] : treeOf(ms, before)) {
      auto it = c.files.find(name);
      if (it == c.files.end() || it->second != data) return where + name + " before the damage is not exact";
    }
    auto it = c.files.find(ms[d.k].name);
    bool spoiled = it != c.files.end() && ms[d.k].name.back() != '/' && it->second != ms[d.k].content;
    bool named = mode == "r" ? c.run.err.find("Damaged entry, ") != std::string::npos
                             : c.run.err.find("[" + ms[d.k].name + "]") != std::string::npos;
    if (spoiled && !named) return where + "a damaged file is not named: " + c.run.err;
    return "";
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs.size() << " damaged archives failed:\n"
                                << firstFailures(failures);
}

// ---- the same damage, recovered

// Recovery promises more: it never stops early, the entries after the damage come out
// byte-exact, and an entry whose file is not exactly its data is named as damaged.
TEST(Sweeps, RecoveryOfEachDamagedEntry) {
  const Layout sound(damageMembers());
  const std::vector<Member>& ms = sound.members;
#if defined(__SANITIZE_ADDRESS__)
  const size_t stride = 6;
#else
  const size_t stride = 2;
#endif
  const std::vector<Damage> all = damages(sound, stride * wrapperStride());
  Tally tally;
  std::vector<std::string> failures = sweep(all.size(), [&](size_t n) -> std::string {
    const Damage& d = all[n];
    const Layout lay(ms, [&](size_t i, EntryOpts& o) {
      if (i != d.k) return;
      o.stored = d.data;
      o.compSize = d.compSize;
    });
    Confined c = runConfined(lay.bytes, "r");
    std::string where = d.kind + " in " + ms[d.k].name + " (size " + std::to_string(d.compSize) + "): ";
    if (c.run.status != 0 && c.run.status != 1) return where + "status " + std::to_string(c.run.status) + "; " + c.run.err;
    if (!c.outside.empty()) return where + "written outside the run directory:" + c.outside;
    // Recovery resumes where the damaged entry's size ends when a record begins there, and
    // otherwise scans forward; so the entries that lie inside a size too large (still within
    // the archive) may be lost. They are exact or missing, never garbage; the rest are exact.
    const size_t claimedEnd = lay.data[d.k] + d.compSize;
    std::vector<bool> others(ms.size(), true);
    others[d.k] = false;
    int lost = 0;
    for (size_t i = d.k + 1; i < ms.size(); i++) {
      if (lay.header[i] >= claimedEnd || claimedEnd > lay.bytes.size()) continue;
      others[i] = false;
      auto it = c.files.find(ms[i].name);
      if (it == c.files.end()) {
        lost++;
      } else if (it->second == ms[i].content) {
        c.files.erase(it);
      }
    }
    Tree want = treeOf(ms, others);
    const std::string& name = ms[d.k].name;
    auto got = c.files.find(name);
    bool exact = got != c.files.end() && got->second == ms[d.k].content;
    bool named = c.run.err.find("Damaged entry") != std::string::npos && c.run.err.find("[" + name + "]") != std::string::npos;
    if (!exact && !named) return where + name + " is not exact and not named as damaged; messages: " + c.run.err;
    if (got != c.files.end()) c.files.erase(got);
    if (std::string diff = treeDiff(c.files, want); !diff.empty()) return where + diff + " messages: " + c.run.err;
    std::string outcome = exact ? "entry exact" : got == c.files.end() ? "entry missing, named" : "entry kept in part, named";
    tally.add(d.kind, outcome + (lost ? ", " + std::to_string(lost) + " covered entry lost" : ""));
    return "";
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << all.size() << " damaged archives failed:\n"
                                << firstFailures(failures);
  for (const auto& [kind, outcomes] : tally.counts) {
    std::cout << "recovered, " << kind << ":";
    for (const auto& [outcome, k] : outcomes) std::cout << " " << outcome << " " << k << ";";
    std::cout << "\n";
  }
}

// ---- hostile names

// The line for the central directory header of an entry without a name, at `offset`.
std::string namelessCentral(size_t offset) {
  return "[records.cpp,#]Central directory header without a name, at offset " + std::to_string(offset) + "\n";
}

// Every row runs in a directory three levels below its scratch directory, and the probe
// name is looked for in every directory above that: whatever the name, nothing lands
// outside, and each row names what the tool makes of it. Deflated entries, so that the
// messages are only those about the names.
TEST(Sweeps, HostileNames) {
  const std::string p = kProbe;
  const std::string end = kEnd;
  auto one = [](const std::string& name) { return ZipBuilder().deflated(name, "data").finish().bytes(); };
  const std::string r193(193, 'r'), p194(194, 'p'), n200(200, 'n');
  std::string aDeep;  // "a/" 99 times: the directories of the shortened 64 KiB name below
  for (int i = 0; i < 99; i++) aDeep += "a/";
  Tree aTree;
  for (size_t i = 2; i <= aDeep.size(); i += 2) aTree[aDeep.substr(0, i)] = "";
  aTree[aDeep + "b"] = "data";
  const std::string shortenedDeep = std::string("[extract*.cpp,#]File Name Changed(org)[") + [] {
    std::string s;
    for (int i = 0; i < 32767; i++) s += "a/";
    return s + "b";
  }() + "]\n[extract*.cpp,#]File Name Changed(new)[" + aDeep.substr(0, 196) + "/a/b]\n";
  std::string deep64k;
  for (int i = 0; i < 32767; i++) deep64k += "a/";
  deep64k += "b";
  std::string up64k;
  for (int i = 0; i < 21844; i++) up64k += "../";
  up64k += "xyz";
  const std::string cantOpen = "[extract*.cpp,#]]Write error\n";
  const Case cases[] = {
      // absolute names
      {"a name from the root stays below", one("/" + p), {{p, "data"}}, end},
      {"doubled slashes from the root", one("//tmp//" + p), {{"tmp/", ""}, {"tmp/" + p, "data"}}, end},
      {"root, then a climb", one("/../" + p), {{p, "data"}}, end},
      {"root, then a dot", one("/./" + p), {{p, "data"}}, end},
      // '..' in every position
      {"climbing further than the run directory is deep", one("../../../../../../" + p), {{p, "data"}}, end},
      {"climbing past the directories named first", one("a/b/../../../../" + p),
       {{"a/", ""}, {"a/b/", ""}, {"a/b/" + p, "data"}}, end},
      {"a dot before a climb", one("a/./../" + p), {{"a/", ""}, {"a/" + p, "data"}}, end},
      {"only '..': no usable name", one(".."), {}, "[extract*.cpp,#]Entry without a usable name skipped\n" + end, "", 1},
      {"a directory entry '../' creates nothing", ZipBuilder().dir("../").deflated("t", "t").finish().bytes(),
       {{"t", "t"}}, "[extract*.cpp,#]Entry without data, not extracted[]\n" + end, "", 1},
      {"three dots are a name", one("a/.../b"), {{"a/", ""}, {"a/.../", ""}, {"a/.../b", "data"}}, end},
      {"backslashes are part of the name", one("..\\..\\" + p), {{"..\\..\\" + p, "data"}}, end},
      // '..//' forms
      {"'..//' after a directory", one("a/..//..//" + p), {{"a/", ""}, {"a/" + p, "data"}}, end},
      {"'..///' at the start", one("..///" + p), {{p, "data"}}, end},
      {"root, '..//' and '../'", one("/..//../" + p), {{p, "data"}}, end},
      // names that form '..' only when shortened to 196 + 4 bytes
      {"'/..' ends the kept head, '/abc' is the tail", one(r193 + "/..zzzz/abc"), {{r193 + "/", ""}, {r193 + "/abc", "data"}},
       "[extract*.cpp,#]File Name Changed(org)[" + r193 + "/..zzzz/abc]\n[extract*.cpp,#]File Name Changed(new)[" + r193 +
           "/abc]\n" + end},
      {"201 bytes: head and tail overlap and glue into '/../'", one(p194 + "/.x./yz"),
       {{p194 + "/", ""}, {p194 + "/yz", "data"}},
       "[extract*.cpp,#]File Name Changed(org)[" + p194 + "/.x./yz]\n[extract*.cpp,#]File Name Changed(new)[" + p194 +
           "/yz]\n" + end},
      // empty names
      {"an empty name with data is skipped, the walk goes on",
       ZipBuilder().deflated("", "data").deflated("t", "t").finish().bytes(), {{"t", "t"}},
       "[extract*.cpp,#]Entry without a usable name skipped\n" +
           namelessCentral(ZipBuilder().deflated("", "data").deflated("t", "t").bytes().size()) + end,
       "", 1},
      {"an empty name without data creates nothing", ZipBuilder().stored("", "").deflated("t", "t").finish().bytes(),
       {{"t", "t"}},
       "[extract*.cpp,#]Entry without data, not extracted[]\n" +
           namelessCentral(ZipBuilder().stored("", "").deflated("t", "t").bytes().size()) + end,
       "", 1},
      {"a lone slash is an empty name", one("/"), {}, "[extract*.cpp,#]Entry without a usable name skipped\n" + end, "",
       1},
      // names of 65535 bytes
      {"65535 bytes of one name are shortened to 200", one(std::string(65535, 'n')), {{n200, "data"}},
       "[extract*.cpp,#]File Name Changed(org)[" + std::string(65535, 'n') + "]\n[extract*.cpp,#]File Name Changed(new)[" +
           n200 + "]\n" + end},
      {"65535 bytes of climbing", one(up64k), {{"xyz", "data"}}, end},
      {"65535 bytes of directories: the shortened name keeps 99 of them", one(deep64k), aTree, shortenedDeep + end},
      // collisions
      {"a file named like a directory made by an earlier path",
       ZipBuilder().deflated("d/f", "f").deflated("d", "x").deflated("t", "t").finish().bytes(),
       {{"d/", ""}, {"d/f", "f"}},
       "[extract*.cpp,#]Can't open [d]\n[extract*.cpp,#]Cannot create the file: Is a directory[d]\n" + cantOpen, "", 1},
      {"a path through an earlier file",
       ZipBuilder().deflated("f", "f").dir("f/").deflated("f/g", "g").deflated("t", "t").finish().bytes(), {{"f", "f"}},
       "[extract*.cpp,#]Cannot make the directory: Not a directory[f/]\n[extract*.cpp,#]Can't open [f/g]\n"
       "[extract*.cpp,#]Cannot create the file: Not a directory[f/g]\n" + cantOpen, "", 1},
      {"a file named '.'", ZipBuilder().deflated(".", "x").deflated("t", "t").finish().bytes(), {},
       "[extract*.cpp,#]Can't open [.]\n[extract*.cpp,#]Cannot create the file: Is a directory[.]\n" + cantOpen, "", 1},
      {"a directory entry './' creates nothing", ZipBuilder().dir("./").deflated("t", "t").finish().bytes(), {{"t", "t"}},
       end},
      {"a later entry of the same name replaces the file",
       ZipBuilder().deflated("dup", "first, longer").deflated("dup", "second").finish().bytes(), {{"dup", "second"}}, end},
      {"a name ends at a zero byte", one(std::string("safe\0/../../", 12) + p), {{"safe", "data"}},
       "[records.cpp,#]Name holds a zero byte, cut there[safe]\n" + end, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Confined r = runConfined(c.archive);
    EXPECT_EQ(r.outside, "");
    EXPECT_EQ(r.run.status, c.status);
    EXPECT_EQ(r.run.err, c.err);
    EXPECT_EQ(r.run.out, c.out);
    EXPECT_EQ(r.files, c.files);
  }
}

// ---- the archive reader after a move back

// A local header's fixed part with the given name length and no name after it.
std::string bareLocalHeader(uint16_t nameLen) {
  return le32(0x04034b50) + le16(20) + le16(0) + le16(8) + le16(0) + le16(0x21) + le32(0) + le32(5) + le32(0) +
         le16(nameLen) + le16(0);
}

// A peek that fills the read-ahead block, a move back over bytes read before it, and a peek
// longer than those bytes: the bytes come right, and nothing is written outside the block
// (the sanitizer build sees that).
TEST(Sweeps, ReaderPeekAfterAMoveBackOverEarlierBytes) {
  Scratch s;
  std::string data = randomData(512 * 1024, 21);
  std::string path = archiveFile(s, data, "data");
  ArchiveReader r;
  ASSERT_TRUE(r.open(path.c_str()));
  unsigned char buf[64];
  ASSERT_EQ(r.read(buf, 8), 8);
  size_t avail = 0;
  ASSERT_NE(r.peek(ArchiveReader::kPeekMax, &avail), nullptr);
  ASSERT_EQ(r.unread(buf, 8), 0);
  const unsigned char* p = r.peek(64, &avail);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(avail, 64u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 64), data.substr(0, 64));
  std::string rest(data.size(), '\0');
  int64_t got = 0;
  for (int64_t n; (n = r.read(reinterpret_cast<unsigned char*>(rest.data()) + got, 4096)) > 0;) got += n;
  EXPECT_EQ(got, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(rest == data);
  r.close();
}

// The same sequence from an archive, in recovery: an entry whose data breaks early, whose
// size points at a header that is not plausible (a zero byte in its name), so that the
// search goes back to the damage and finds a sound entry there; the header after that one
// asks for a long look ahead while the block is full.
TEST(Sweeps, RecoveryAfterAMoveBackOverThePeekedBlock) {
  const uint32_t size = 70000;  // the chunk ends where the first 128 KiB block has < 64 KiB left
  std::string data = deflateRawOpen(std::string(size - 3040, 'q'), 0) + "\x07";  // then an invalid block
  data += ZipBuilder().stored("r", "0123456789").bytes();
  data += bareLocalHeader(65535);
  data.resize(size, 'y');
  EntryOpts broken;
  broken.stored = data;
  std::string archive = ZipBuilder().entry("a", std::string(size, 'q'), broken).bytes() + bareLocalHeader(65000) +
                        std::string("z\0", 2) + std::string(140000, '\0');
  Confined c = runConfined(archive, "r");
  EXPECT_EQ(c.outside, "");
  EXPECT_EQ(c.run.status, 1) << c.run.err;  // recovery says that not everything came out whole
  ASSERT_EQ(c.files.count("r"), 1u) << c.run.err;
  EXPECT_EQ(c.files["r"], "0123456789");
  EXPECT_TRUE(isPrefix(c.files["a"], std::string(size, 'q')));
}

}  // namespace
}  // namespace zt
