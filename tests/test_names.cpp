// Entry names: CP437 decoding, confinement below the current directory, and the 200-byte
// shortening.
#include <cstring>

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
    EXPECT_EQ(o.run.err, "[extract.cpp,#]File Name Changed(org)[" + name250 + "]\n[extract.cpp,#]File Name Changed(new)[" +
                             short200 + "]\n" + kEnd);
    EXPECT_EQ(o.files, (Tree{{short200, textData(100)}}));
  }
  {
    SCOPED_TRACE("203 bytes: the kept ranges overlap");
    Outcome o = runOn(ZipBuilder().deflated(name203, "x").finish().bytes());
    EXPECT_EQ(o.files, (Tree{{short203, "x"}}));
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
    EXPECT_EQ(o.run.err, "[extract.cpp,#]File Name Changed(org)[" + name + "]\n[extract.cpp,#]File Name Changed(new)[" +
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

}  // namespace
}  // namespace zt
