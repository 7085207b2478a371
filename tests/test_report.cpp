// test_report.cpp - the account of every entry (--report): read back by a real JSON parser
// (Python's), one object per entry in walk order and a summary, held against the tree, the
// messages and the status of the same run.
#include <cstdlib>
#include <regex>
#include <set>

#include "e2e.h"

namespace zt {
namespace {

// The report as lines "NAME|WRITTEN_AS|OUTCOME|REASON" (a name as its bytes in hex where
// the string does not give them back), and the summary as "key=value;...".
struct Parsed {
  // Kept in the order of the report's lines, so comparing the vector with a case's list checks the
  // walk order too.
  std::vector<std::string> entries;
  std::string summary;
  // True only when the script exits with 0. A line that is no JSON, or an object that lacks a key
  // the script indexes, raises in Python and leaves this false.
  bool ok = false;
};

// Python decodes the JSON and writes flat lines to a scratch file, which is then split here. Going
// through a file keeps a name's raw bytes, control characters included, as they are.
Parsed parseReport(const Scratch& s, const fs::path& report) {
  // The hex fields win over the plain ones where both are there. `name_hex` stays hex in the
  // output, while `written_hex` is turned back into bytes. A null `written_as` prints as Python's
  // `None`, which is how the tables below spell "not written", and a missing reason becomes an
  // empty last field.
  const char* script =
      "import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    o = json.loads(line)\n"
      "    if o.get('summary'):\n"
      "        keys = ['entries','intact','damaged','recovered_through_central_directory','skipped_method',"
      "'encrypted','refused_path','not_written','cut','skipped_bytes','status']\n"
      "        sys.stdout.buffer.write(('summary ' + ';'.join('%s=%s' % (k, o[k]) for k in keys) + '\\n').encode())\n"
      "        continue\n"
      "    name = o['name_hex'] if 'name_hex' in o else o['name']\n"
      "    written = bytes.fromhex(o['written_hex']) if 'written_hex' in o else str(o['written_as']).encode()\n"
      "    sys.stdout.buffer.write(('%s|' % name).encode() + written +\n"
      "                            ('|%s|%s\\n' % (o['outcome'], o.get('reason', ''))).encode())\n";
  writeFile(s / "parse.py", script);
  std::string cmd = "python3 " + (s / "parse.py").string() + " " + report.string() + " > " + (s / "parsed").string();
  Parsed p;
  p.ok = std::system(cmd.c_str()) == 0;
  std::string text = readFile(s / "parsed");
  for (size_t at = 0; at < text.size();) {
    // Each record the script writes ends with a newline, so `nl + 1` is where the next one starts.
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    // The prefix is 8 characters, cut off here. It also means that no case may use an entry whose
    // name begins with "summary ".
    if (line.rfind("summary ", 0) == 0) p.summary = line.substr(8);
    else p.entries.push_back(line);
  }
  return p;
}

// One archive, the mode letter it is run with, and the exact lines that `parseReport` must give
// back for it.
struct ReportCase {
  std::string name;
  std::string archive;
  std::string mode;
  std::vector<std::string> entries;
  std::string summary;
};

TEST(Report, EveryEntryAndASummary) {
  if (std::system("python3 -c 'import json' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  const std::string a = textData(3000, 90), b = randomData(700, 91);
  const std::string sound = ZipBuilder().dir("d/").deflated("d/a.txt", a).stored("b.bin", b).finish().bytes();
  EntryOpts wrongCrc = opts(0);
  // The data itself is sound and only the recorded checksum is wrong, so the entry is still
  // written under its name while its outcome is damaged.
  wrongCrc.crc = 1;
  const std::string damaged = ZipBuilder().entry("b.bin", b, wrongCrc).deflated("a.txt", a).finish().bytes();
  EntryOpts extra;
  extra.extra = std::string("\xfe\xca\x00\x00", 4);  // as long as the builder's central one
  ZipBuilder lostHeader;
  lostHeader.entry("a.txt", a, extra).entry("c.txt", a, extra).finish();
  std::string destroyed = lostHeader.bytes();
  // Only the 30 fixed bytes of c.txt's local header go; its name and data stay. The skipped bytes
  // expected below are therefore the span from that header to the first central header.
  destroyed.replace(lostHeader.offsetOf(1), 30, std::string(30, 'X'));
  EntryOpts flaggedUtf8 = opts(8);
  flaggedUtf8.flags = 0x800;  // the name is said to be UTF-8, and is not
  // One entry for each oddity: control characters that JSON has to escape, bytes that are not
  // UTF-8, a name wrongly flagged as UTF-8, method 6, and flag bit 0, which marks encryption.
  const std::string odd = ZipBuilder()
                              .deflated(std::string("ctl\x01\x1b[2J\x7f.txt"), a)
                              .deflated(std::string("bad\xff\xfe.txt"), b)
                              .entry(std::string("utf\xeb\x93\xe3"), b, flaggedUtf8)
                              .entry("imploded", a, opts(6))
                              .entry("secret", a, opts(8, 1))
                              .finish()
                              .bytes();
  // A header and the name "d/" (30 + 2), a header and the name "d/a.txt" (30 + 7), then 100 bytes
  // of deflated data: 169 bytes. b.bin lies behind the cut, so the report counts two entries, not
  // three.
  const std::string cut = sound.substr(0, 30 + 2 + 30 + 7 + 100);
  const std::string ok = "|intact|";
  // In each row the outcome counts add up to `entries`: the odd names give 3 intact + 1 skipped
  // for its method + 1 encrypted = 5. Status 1 does not need a damaged entry; a recovered,
  // skipped, encrypted or cut one is enough.
  const ReportCase cases[] = {
      {"a sound archive", sound, "d", {"d/|d/" + ok, "d/a.txt|d/a.txt" + ok, "b.bin|b.bin" + ok},
       "entries=3;intact=3;damaged=0;recovered_through_central_directory=0;skipped_method=0;encrypted=0;"
       "refused_path=0;not_written=0;cut=0;skipped_bytes=0;status=0"},
      {"tested, nothing written", sound, "t", {"d/|None" + ok, "d/a.txt|None" + ok, "b.bin|None" + ok},
       "entries=3;intact=3;damaged=0;recovered_through_central_directory=0;skipped_method=0;encrypted=0;"
       "refused_path=0;not_written=0;cut=0;skipped_bytes=0;status=0"},
      {"a wrong CRC-32 in d", damaged, "d", {"b.bin|b.bin|damaged|CRC-32 differs", "a.txt|a.txt" + ok},
       "entries=2;intact=1;damaged=1;recovered_through_central_directory=0;skipped_method=0;encrypted=0;"
       "refused_path=0;not_written=0;cut=0;skipped_bytes=0;status=1"},
      {"a wrong CRC-32 in r", damaged, "r", {"b.bin|b.bin|damaged|CRC-32 differs", "a.txt|a.txt" + ok},
       "entries=2;intact=1;damaged=1;recovered_through_central_directory=0;skipped_method=0;encrypted=0;"
       "refused_path=0;not_written=0;cut=0;skipped_bytes=0;status=1"},
      {"a local header destroyed", destroyed, "r",
       {"a.txt|a.txt" + ok, "c.txt|c.txt|recovered through the central directory|"},
       "entries=2;intact=1;damaged=0;recovered_through_central_directory=1;skipped_method=0;encrypted=0;"
       "refused_path=0;not_written=0;cut=0;skipped_bytes=" + std::to_string(destroyed.size() - lostHeader.offsetOf(1) -
       (destroyed.size() - destroyed.find("PK\x01\x02"))) + ";status=1"},
      {"odd names, a method and a password it lacks", odd, "d",
       {"ctl\x01\x1b[2J\x7f.txt|ctl\x01\x1b[2J\x7f.txt" + ok, "626164fffe2e747874|None|intact|",
        "757466eb93e3|utf\xeb\x93\xe3" + ok, "imploded|None|skipped for its method|", "secret|None|encrypted|"},
       "entries=5;intact=3;damaged=0;recovered_through_central_directory=0;skipped_method=1;encrypted=1;"
       "refused_path=0;not_written=0;cut=0;skipped_bytes=0;status=1"},
      {"cut inside an entry", cut, "d", {"d/|d/" + ok, "d/a.txt|None|cut|data cut short"},
       "entries=2;intact=1;damaged=0;recovered_through_central_directory=0;skipped_method=0;encrypted=0;"
       "refused_path=0;not_written=0;cut=1;skipped_bytes=0;status=1"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so that no case finds files an earlier one left behind.
    Scratch s;
    std::string path = archiveFile(s, c.archive);
    // The report lies beside the output directory "x", not in it, so `readTree` does not pick it
    // up as an extracted file.
    RunResult r = runZipsieve(s / "x", {"--report=" + (s / "report.jsonl").string(), c.mode, path});
    Parsed p = parseReport(s, s / "report.jsonl");
    // Without a parsed report the comparisons below mean nothing, so a failure here ends the whole
    // test, later cases included.
    ASSERT_TRUE(p.ok) << readFile(s / "report.jsonl");
    // A name that is no UTF-8 comes with its bytes in hex, and is written as CP437 reads it.
    std::vector<std::string> want = c.entries;
    // 626164 is "bad" in hex. The table's row for that name says `None`; the full line is put in
    // here, with 0xff read as a no-break space (c2 a0) and 0xfe as a black square (e2 96 a0).
    for (std::string& line : want)
      if (line.rfind("626164", 0) == 0) line = "626164fffe2e747874|bad\xc2\xa0\xe2\x96\xa0.txt|intact|";
    EXPECT_EQ(p.entries, want) << readFile(s / "report.jsonl");
    EXPECT_EQ(p.summary, c.summary);
    // Ties the status in the report to the one the process really returned; the comparison above
    // knows only the table's.
    EXPECT_NE(p.summary.find("status=" + std::to_string(r.status)), std::string::npos) << r.err;
    // Every entry the report calls intact and written is in the tree, whole.
    Tree files = readTree(s / "x");
    for (const std::string& line : p.entries) {
      // Damaged and recovered entries are passed over even where they were written, and so is
      // everything in mode t, whose second field is `None`.
      if (line.find("|intact|") == std::string::npos || line.find("|None|") != std::string::npos) continue;
      // Takes the second field: "d/|d/|intact|" gives "d/", the key `readTree` uses for a
      // directory. A "|" inside a name would shift the fields.
      std::string written = line.substr(line.find('|') + 1);
      written = written.substr(0, written.find('|'));
      EXPECT_EQ(files.count(written), 1u) << written;
    }
  }
}

// The report's lines go to standard output with "-", after nothing else there, and a report
// that cannot be made is a failed start.
TEST(Report, StandardOutputAndAPathThatCannotBeMade) {
  Scratch s;
  std::string path = archiveFile(s, ZipBuilder().deflated("a.txt", textData(100, 92)).finish().bytes());
  RunResult r = runZipsieve(s / "x", {"--report=-", "t", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // One line for a.txt and one for the summary; any other output line would raise the count.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_EQ(r.out.rfind("{\"name\":\"a.txt\"", 0), 0u) << r.out;
  // The parent directories do not exist, so opening the report fails although the archive itself
  // is sound.
  RunResult bad = runZipsieve(s / "x", {"--report=" + (s / "no/such/dir/r.jsonl").string(), "t", path});
  EXPECT_EQ(bad.status, 255);
  EXPECT_NE(maskLines(bad.err).find("[zuroz.cpp,#]Cannot make the report: No such file or directory["),
            std::string::npos)
      << bad.err;
}

}  // namespace
}  // namespace zt
