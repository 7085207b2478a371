// Entry names: the name the archive meant (a Unicode Path extra field, the UTF-8 flag, CP437),
// confinement below the current directory, and the 200-byte shortening.
#include <cstdlib>
#include <cstring>
#include <set>

#include "e2e.h"
#include "names.h"
#include "records.h"

namespace zt {
namespace {

std::string confined(std::string name) {
  std::string buf = name + '\0';
  size_t len = funcConfineName(buf.data());
  EXPECT_EQ(len, strlen(buf.c_str()));
  return buf.substr(0, len);
}

TEST(Names, Confinement) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/name.txt", "plain/name.txt"},
      {"../../etc/x", "etc/x"},
      {"/abs/file", "abs/file"},
      {"///abs", "abs"},
      {"a/../b", "a/b"},
      {"a/..b", "a/..b"},
      {"..a/b..", "..a/b.."},
      {"..//etc/x", "etc/x"},
      {"../..//../x", "x"},
      {"a//b", "a//b"},
      {"a/..", "a/"},
      {"..", ""},
      {"../", ""},
      {"/", ""},
      {"", ""},
      {"./x", "./x"},
      {"a/./../b", "a/./b"},
      {std::string("a/..\0/etc", 9), "a/"},  // the name ends at its first zero byte
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(confined(in), out) << "name: " << in;
}

// Whatever the name, a run leaves nothing outside its working directory and nothing there
// that confinement would not give.
TEST(Names, HostileNamesStayBelowTheWorkingDirectory) {
  std::string p196 = std::string(194, 'p') + "/.";  // 196 bytes that end in "/."
  std::string q196 = std::string(195, 'q') + "/";   // 196 bytes that end in "/"
  std::string p194 = std::string(194, 'p');
  std::string q195 = std::string(195, 'q');
  const std::pair<std::string, Tree> cases[] = {
      {"/etc/passwd-zt", {{"etc/", ""}, {"etc/passwd-zt", "data"}}},
      {"../escape", {{"escape", "data"}}},
      {"a/../../escape", {{"a/", ""}, {"a/escape", "data"}}},
      {"..//..//escape", {{"escape", "data"}}},
      {"x/..", {}},  // a file's name that confinement makes a directory's: refused
      {"...", {{"...", "data"}}},
      {p196 + "zzz/./xy", {{p194 + "/", ""}, {p194 + "/xy", "data"}}},
      {q196 + "zz../x", {{q195 + "/", ""}, {q195 + "/x", "data"}}},
  };
  for (const auto& [entry, files] : cases) {
    SCOPED_TRACE(entry);
    Scratch s;
    std::string path = archiveFile(s, ZipBuilder().stored(entry, "data").finish().bytes());
    RunResult r = runZipsieve(s / "x", {"d", path});
    EXPECT_EQ(r.status, files.empty() ? 1 : 0);
    EXPECT_EQ(readTree(s / "x"), files);
    Tree outside = readTree(s.dir());
    for (auto it = outside.begin(); it != outside.end();)
      it = it->first.rfind("x/", 0) == 0 ? outside.erase(it) : std::next(it);
    EXPECT_EQ(outside, (Tree{{"a.zip", readFile(path)}, {".stdout", ""}, {".stderr", r.err}}));
  }
}

TEST(Names, LongNamesAreShortened) {
  std::string name250 = std::string(246, 'n') + ".txt";
  std::string short200 = std::string(196, 'n') + ".txt";
  std::string name203 = std::string(199, 'm') + ".bin";
  std::string short203 = std::string(196, 'm') + ".bin";
  {
    SCOPED_TRACE("250 bytes: both messages once, on the first block");
    Outcome o = runOn(ZipBuilder().deflated(name250, textData(100)).finish().bytes());
    EXPECT_EQ(o.run.err, "[extract*.cpp,#]File Name Changed(org)[" + name250 + "]\n[extract*.cpp,#]File Name Changed(new)[" +
                             short200 + "]\n" + kEnd);
    EXPECT_EQ(o.files, (Tree{{short200, textData(100)}}));
  }
  {
    SCOPED_TRACE("203 bytes: the kept ranges overlap");
    Outcome o = runOn(ZipBuilder().deflated(name203, "x").finish().bytes());
    EXPECT_EQ(o.files, (Tree{{short203, "x"}}));
  }
  {
    SCOPED_TRACE("neither cut splits a UTF-8 character");
    std::string block;  // 101 three-byte characters and ".x": both cuts fall inside a character
    for (int i = 0; i < 101; i++) block += "\xe2\x96\x88";
    std::string name = block + ".x";
    std::string head;  // 65 whole characters fit in 196 bytes
    for (int i = 0; i < 65; i++) head += "\xe2\x96\x88";
    Outcome o = runOn(ZipBuilder().entry(name, "x", opts(8, 0x0800)).finish().bytes());
    EXPECT_EQ(o.files, (Tree{{head + ".x", "x"}}));
  }
  {
    SCOPED_TRACE("200 bytes: unchanged");
    std::string name200 = std::string(200, 'k');
    Outcome o = runOn(ZipBuilder().deflated(name200, "x").finish().bytes());
    EXPECT_EQ(o.run.err, kEnd);
    EXPECT_EQ(o.files, (Tree{{name200, "x"}}));
  }
  {
    SCOPED_TRACE("the shortened name is confined again and shown as used");
    std::string name = std::string(194, 'p') + "/.zzz/./xy";
    Outcome o = runOn(ZipBuilder().deflated(name, "x").finish().bytes());
    std::string used = std::string(194, 'p') + "/xy";
    EXPECT_EQ(o.run.err, "[extract*.cpp,#]File Name Changed(org)[" + name + "]\n[extract*.cpp,#]File Name Changed(new)[" +
                             used + "]\n" + kEnd);
    EXPECT_EQ(o.files, (Tree{{std::string(194, 'p') + "/", ""}, {used, "x"}}));
  }
}

// Every byte against Python's cp437 codec: bytes(range(256)).decode('cp437').
TEST(Names, Cp437DecodesAsPythonDoes) {
  std::string all;
  for (int b = 0; b < 256; b++) all += static_cast<char>(b);
  const std::string high =
      "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
      "└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\xc2\xa0";
  const auto* p = reinterpret_cast<const unsigned char*>(all.data());
  size_t len = funcCp437ToUtf8(p, all.size(), nullptr);
  std::string out(len, '?');
  EXPECT_EQ(funcCp437ToUtf8(p, all.size(), out.data()), len);
  EXPECT_EQ(out, all.substr(0, 128) + high);
}

// Info-ZIP's Unicode Path extra field (0x7075): version, CRC-32 of the header's name as stored,
// the name in UTF-8. `crcOf` is the name the CRC is taken over.
std::string unicodePath(const std::string& crcOf, const std::string& utf8, char version = 1) {
  std::string data = version + le32(crc32Of(crcOf)) + utf8;
  return le16(0x7075) + le16(static_cast<uint16_t>(data.size())) + data;
}

// A deflated entry holding "data" under the stored name, with the flags and extra field given.
std::string named(const std::string& name, uint16_t flags = 0, const std::string& extra = "") {
  EntryOpts o = opts(8, flags);
  o.extra = extra;
  return ZipBuilder().entry(name, "data", o).finish().bytes();
}

constexpr uint16_t kUtf8 = 0x0800;

TEST(Names, TheNameTheArchiveMeant) {
  const std::string plain = "plain-name.txt", meant = "Grüße-7075.txt";
  const Tree plainFile = {{plain, "data"}}, meantFile = {{meant, "data"}};
  const std::string ut = le16(0x5455) + le16(5) + std::string("\x03\x01\x02\x03\x04", 5);  // a timestamp field
  const std::string field = unicodePath(plain, meant);
  std::string cut = field;
  cut[2] = static_cast<char>(cut.size());  // its length claims 4 more bytes than there are
  const std::string withZero = std::string("plain\0tail", 10);
  const Case cases[] = {
      // The Unicode Path field.
      {"field whose CRC matches", named(plain, 0, field), meantFile, kEnd},
      {"field after another one", named(plain, 0, ut + field), meantFile, kEnd},
      {"field with flag bit 11 set", named(plain, kUtf8, field), meantFile, kEnd},
      {"field over a CP437 name", named("Gr\x81\xe1" "e.txt", 0, unicodePath("Gr\x81\xe1" "e.txt", "Grüße.txt")),
       {{"Grüße.txt", "data"}}, kEnd},
      // A zero byte in the stored name is named, whatever gives the name: recovery takes no
      // header with one for a record.
      {"field's CRC covers the stored bytes after a zero", named(withZero, 0, unicodePath(withZero, meant)), meantFile,
       "[records.cpp,#]Name holds a zero byte, cut there[Gr\xC3\xBC\xC3\x9F" "e-7075.txt]\n" + kEnd, "", 1},
      {"stale field: CRC of another name", named(plain, 0, unicodePath("old-name.txt", meant)), plainFile, kEnd},
      {"stale field over a CP437 name", named("caf\x82.txt", 0, unicodePath("cafe.txt", meant)),
       {{"café.txt", "data"}}, kEnd},
      {"field of version 2", named(plain, 0, unicodePath(plain, meant, 2)), plainFile, kEnd},
      {"field cut short", named(plain, 0, ut + cut), plainFile, kEnd},
      {"field too short for its CRC", named(plain, 0, le16(0x7075) + le16(3) + "\x01\x02\x03"), plainFile, kEnd},
      {"field with an empty name", named(plain, 0, unicodePath(plain, "")), plainFile, kEnd},
      {"field whose name is not UTF-8", named(plain, 0, unicodePath(plain, "Gr\xfc\xdf" "e.txt")), plainFile, kEnd},
      {"directory named by the field",
       ZipBuilder().entry("dir/", "", [&] {
         EntryOpts o = opts(0);
         o.extra = unicodePath("dir/", "Ördner/");
         return o;
       }()).finish().bytes(),
       {{"Ördner/", ""}}, kEnd},
      {"field that names a directory, over a file's name", named("dir", 0, unicodePath("dir", "Ördner/")),
       {{"Ördner/", ""}}, kEnd},
      // The stored name.
      {"CP437 name", named("caf\x82"), {{"café", "data"}}, kEnd},
      {"CP437 box-drawing and Greek", named("\xc9\xcd\xbb \xe0\xe1\xe2 \xb0\xb1\xb2.txt"),
       {{"╔═╗ αßΓ ░▒▓.txt", "data"}}, kEnd},
      {"CP437 and ASCII mixed, in a directory", named("docs/R\x82sum\x82 \x9c" "100.txt"),
       {{"docs/", ""}, {"docs/Résumé £100.txt", "data"}}, kEnd},
      {"CP437 name ends at a zero byte", named(std::string("caf\x82\0\x82tail", 9)), {{"café", "data"}},
       "[records.cpp,#]Name holds a zero byte, cut there[café]\n" + kEnd, "", 1},
      {"UTF-8 name with flag bit 11", named("Grüße.txt", kUtf8), {{"Grüße.txt", "data"}}, kEnd},
      // Info-ZIP zip on Unix writes UTF-8 names without the flag; only a name that is not
      // UTF-8 as a whole is taken for CP437.
      {"UTF-8 name without flag bit 11", named("Grüße.txt"), {{"Grüße.txt", "data"}}, kEnd},
      {"ASCII name", named(plain), plainFile, kEnd},
      // Messages show a name that is not UTF-8 escaped, and a decoded one as it is.
      {"flag bit 11 on a name that is not UTF-8",
       ZipBuilder().entry("caf\xe9", "x", opts(0, kUtf8)).finish().bytes(), {{"caf\xe9", "x"}},
       progress("caf\\xe9", 3, 1) + kEnd},
      {"control bytes stay in a CP437 name", ZipBuilder().entry("a\x01\x82", "x", opts(0)).finish().bytes(),
       {{"a\x01é", "x"}}, progress("a\\x01é", 3, 1) + kEnd},
      // Confinement applies to the decoded name.
      {"CP437 name with .. components", named("../caf\x82/../../\x82t\x82"), {{"café/", ""}, {"café/été", "data"}},
       kEnd},
      {"CP437 name from the root", named("/\x82/x"), {{"é/", ""}, {"é/x", "data"}}, kEnd},
      {"field naming ../../etc/x", named("safe.txt", 0, unicodePath("safe.txt", "../../etc/x")),
       {{"etc/", ""}, {"etc/x", "data"}}, kEnd},
      {"field naming /abs/../ü", named("safe.txt", 0, unicodePath("safe.txt", "/abs/../ü")),
       {{"abs/", ""}, {"abs/ü", "data"}}, kEnd},
      {"field that confinement makes a directory's name", named("safe.txt", 0, unicodePath("safe.txt", "ü/..")), {},
       "[extract*.cpp,#]File name names a directory, not extracted[ü/]\n" + kEnd, "", 1},
      // The header is read as before: name, then extra field.
      endsEarly({"extra field with a Unicode Path cut", named(plain, 0, field).substr(0, 30 + plain.size() + 6), {},
                 "extra data - no data[records.cpp:#]\n"}),
  };
  for (const Case& c : cases) expectCase(c);
}

// The 200-byte rule works on the decoded name: a CP437 name of 154 bytes is 304 bytes of
// UTF-8. A name that decodes to more than 65535 bytes keeps its whole length: a directory
// at its start stays a directory, not the end of a length cut to 16 bits.
TEST(Names, DecodedNamesAreShortened) {
  std::string e150, e98;
  for (int i = 0; i < 150; i++) e150 += "é";
  for (int i = 0; i < 98; i++) e98 += "é";
  auto changed = [](const std::string& org, const std::string& now) {
    return "[extract*.cpp,#]File Name Changed(org)[" + org + "]\n[extract*.cpp,#]File Name Changed(new)[" + now + "]\n";
  };
  std::string e32768;
  for (int i = 0; i < 32768; i++) e32768 += "é";
  const Case cases[] = {
      {"CP437 name", named(std::string(150, '\x82') + ".txt"), {{e98 + ".txt", "data"}},
       changed(e150 + ".txt", e98 + ".txt") + kEnd},
      {"Unicode Path field", named("short.txt", 0, unicodePath("short.txt", e150 + ".txt")), {{e98 + ".txt", "data"}},
       changed(e150 + ".txt", e98 + ".txt") + kEnd},
      {"decoded past 65535 bytes", named("abc/" + std::string(32768, '\x82')),
       {{"abc/", ""}, {"abc/" + e98, "data"}}, changed("abc/" + e32768, "abc/" + e98) + kEnd},
  };
  for (const Case& c : cases) expectCase(c);
}

// Check mode reads the same header: its first entry's name is decoded too.
TEST(Names, CheckModeDecodes) {
  expectCase({"CP437 name in a directory", named("d\x82/caf\x82"), {{"dé/", ""}, {"dé/café", "data"}}, ""}, "h");
}

// ---- Other tools' names ----

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

int shell(const Scratch& s, const std::string& cmd) { return std::system(("cd '" + s.dir().string() + "' && " + cmd).c_str()); }

Outcome extract(const Scratch& s, const std::string& archive) {
  fs::create_directory(s / "x");
  Outcome o;
  o.run = runZipsieve(s / "x", {"d", (s / archive).string()});
  o.run.err = maskLines(o.run.err);
  o.files = readTree(s / "x");
  return o;
}

// Python's zipfile writes a name that is not ASCII in UTF-8 and sets flag bit 11.
TEST(Names, PythonWritesUtf8Names) {
  if (!have("python3")) GTEST_SKIP() << "no python3";
  Scratch s;
  writeFile(s / "w.py",
            "import zipfile\n"
            "with zipfile.ZipFile('a.zip', 'w') as z:\n"
            "    for n in ['Grüße.txt', 'docs/café.txt', 'ΑΒΓ/δ.txt']: z.writestr(n, n)\n");
  ASSERT_EQ(shell(s, "python3 w.py"), 0);
  EXPECT_TRUE(getLe16(reinterpret_cast<const unsigned char*>(readFile(s / "a.zip").data()) + 6) & kUtf8);
  Outcome o = extract(s, "a.zip");
  EXPECT_EQ(o.run.status, 0);
  EXPECT_EQ(o.run.err, progress("Grüße.txt", 13, 11) + progress("docs/café.txt", 16, 14) +
                           progress("ΑΒΓ/δ.txt", 15, 13) + kEnd);
  EXPECT_EQ(o.files, (Tree{{"Grüße.txt", "Grüße.txt"},
                           {"docs/", ""},
                           {"docs/café.txt", "docs/café.txt"},
                           {"ΑΒΓ/", ""},
                           {"ΑΒΓ/δ.txt", "ΑΒΓ/δ.txt"}}));
}

// Info-ZIP zip 3.0 in a UTF-8 locale stores a name's UTF-8 bytes as they are, without flag bit
// 11 and, where the name needs no translation, without a Unicode Path field; a build that
// writes the field gives the same name.
TEST(Names, InfoZipUtf8Names) {
  if (!have("zip")) GTEST_SKIP() << "no zip";
  Scratch s;
  fs::create_directories(s / "src/Ördner");
  writeFile(s / "src/Grüße.txt", "g");
  writeFile(s / "src/Ördner/naïve.txt", "n");
  ASSERT_EQ(shell(s, "cd src && LC_ALL=C.UTF-8 zip -q -r ../a.zip Grüße.txt Ördner"), 0);
  Outcome o = extract(s, "a.zip");
  EXPECT_EQ(o.run.status, 0);
  EXPECT_EQ(o.run.err, progress("Grüße.txt", 3, 1) + progress("Ördner/naïve.txt", 3, 1) + kEnd);
  EXPECT_EQ(o.files, (Tree{{"Grüße.txt", "g"}, {"Ördner/", ""}, {"Ördner/naïve.txt", "n"}}));
}

// CP437 names as DOS tools wrote them, and UTF-8 ones with the flag: the names Python's
// zipfile reads from the same archive.
TEST(Names, Cp437NamesAsPythonReadsThem) {
  if (!have("python3")) GTEST_SKIP() << "no python3";
  ZipBuilder zip;
  for (const std::string& name : {std::string("caf\x82.txt"), std::string("R\x82SUM\x82/\x9c" "100 \xab.txt"),
                                  std::string("\xc9\xcd\xbb\xe0\xe1\xe2\xfd\xfe\xff"), std::string("\x80\x9f\xa8\xdb")})
    zip.deflated(name, "c");
  zip.entry("naïve.txt", "u", opts(8, kUtf8));
  Scratch s;
  writeFile(s / "a.zip", zip.finish().bytes());
  ASSERT_EQ(shell(s, "python3 -c \"import zipfile, sys; "
                     "sys.stdout.buffer.write('\\n'.join(zipfile.ZipFile('a.zip').namelist()).encode())\" > names"),
            0);
  std::set<std::string> python;
  std::string names = readFile(s / "names");
  for (size_t at = 0; at <= names.size();) {
    size_t end = std::min(names.find('\n', at), names.size());
    python.insert(names.substr(at, end - at));
    at = end + 1;
  }
  Outcome o = extract(s, "a.zip");
  EXPECT_EQ(o.run.status, 0);
  std::set<std::string> ours;
  for (const auto& [name, data] : o.files)
    if (name.back() != '/') ours.insert(name);
  EXPECT_EQ(ours, python);
  EXPECT_EQ(python.size(), 5u);
}

}  // namespace
}  // namespace zt
