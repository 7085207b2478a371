// Archives written by other tools, extracted byte-exact: every entry, nothing else.
#include <cstdlib>

#include "e2e.h"

namespace zt {
namespace {

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

int shell(const fs::path& cwd, const std::string& cmd) {
  return std::system(("cd '" + cwd.string() + "' && " + cmd).c_str());
}

// A small tree of the kinds of files archives hold: text, binary, empty, nested.
Tree sampleTree() {
  return {{"docs/", ""},
          {"docs/readme.txt", textData(20000, 11)},
          {"docs/deep/", ""},
          {"docs/deep/blob.bin", randomData(70000, 12)},
          {"pkg/", ""},
          {"pkg/__init__.py", ""},
          {"pkg/mod.py", "print('hello')\n"},
          {"top.txt", std::string(100000, 'z')}};
}

void writeTree(const fs::path& root, const Tree& tree) {
  for (const auto& [name, data] : tree) {
    if (name.back() == '/') {
      fs::create_directories(root / name);
    } else {
      fs::create_directories((root / name).parent_path());
      writeFile(root / name, data);
    }
  }
}

TEST(Interop, InfoZipZip) {
  if (!have("zip")) GTEST_SKIP() << "no zip";
  Scratch s;
  Tree tree = sampleTree();
  writeTree(s / "src", tree);
  ASSERT_EQ(shell(s / "src", "zip -q -r -X ../a.zip ."), 0);
  RunResult r = runZipsieve(s / "x", {"d", (s / "a.zip").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readTree(s / "x"), tree);
}

TEST(Interop, PythonZipfile) {
  if (!have("python3")) GTEST_SKIP() << "no python3";
  Scratch s;
  Tree tree = sampleTree();
  writeTree(s / "src", tree);
  // Stored and deflated members, and directories written as members of their own, the
  // deflated one as the 2-byte empty deflate stream.
  writeFile(s / "make.py", R"(import os, zipfile
with zipfile.ZipFile('a.zip', 'w') as z:
    for root, dirs, files in sorted(os.walk('src')):
        rel = os.path.relpath(root, 'src')
        if rel != '.':
            z.writestr(zipfile.ZipInfo(rel + '/'), b'', compress_type=zipfile.ZIP_DEFLATED)
        for f in sorted(files):
            path = os.path.join(root, f)
            kind = zipfile.ZIP_STORED if f.endswith('.bin') else zipfile.ZIP_DEFLATED
            z.write(path, os.path.relpath(path, 'src'), compress_type=kind)
)");
  ASSERT_EQ(shell(s.dir(), "python3 make.py"), 0);
  RunResult r = runZipsieve(s / "x", {"d", (s / "a.zip").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readTree(s / "x"), tree);
  EXPECT_EQ(maskLines(r.err), "[extract.cpp,#]Writing Uncompressed data [docs/deep/blob.bin,70002,70000]\n" + kEnd);
}

// Streaming writers put the sizes in a descriptor after the data.
TEST(Interop, InfoZipZipToAPipe) {
  if (!have("zip")) GTEST_SKIP() << "no zip";
  Scratch s;
  Tree tree = sampleTree();
  writeTree(s / "src", tree);
  ASSERT_EQ(shell(s / "src", "zip -q -r - . | cat > ../a.zip"), 0);
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "through a pipe" : "from a file");
    fs::remove_all(s / "x");
    fs::create_directory(s / "x");
    RunResult r = runZipsieve(s / "x", {"d", pipe ? "/dev/stdin" : (s / "a.zip").string()}, (s / "a.zip").string(), pipe);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(maskLines(r.err), "[extract.cpp,#]Writing Uncompressed data [pkg/__init__.py,0,0]\n" + kEnd);
    EXPECT_EQ(readTree(s / "x"), tree);
  }
}

TEST(Interop, PythonZipfileToAnUnseekableFile) {
  if (!have("python3")) GTEST_SKIP() << "no python3";
  Scratch s;
  Tree tree = sampleTree();
  writeTree(s / "src", tree);
  writeFile(s / "make.py", R"(import os, zipfile
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open('a.zip', 'wb') as f, zipfile.ZipFile(Unseekable(f), 'w') as z:
    for root, dirs, files in sorted(os.walk('src')):
        rel = os.path.relpath(root, 'src')
        if rel != '.':
            z.write(root, rel + '/')
        for name in sorted(files):
            path = os.path.join(root, name)
            kind = zipfile.ZIP_STORED if name.endswith('.bin') else zipfile.ZIP_DEFLATED
            z.write(path, os.path.relpath(path, 'src'), compress_type=kind)
)");
  ASSERT_EQ(shell(s.dir(), "python3 make.py"), 0);
  RunResult r = runZipsieve(s / "x", {"d", (s / "a.zip").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readTree(s / "x"), tree);
}

TEST(Interop, JarTool) {
  if (!have("jar")) GTEST_SKIP() << "no jar tool";
  Scratch s;
  Tree tree = sampleTree();
  writeTree(s / "src", tree);
  ASSERT_EQ(shell(s.dir(), "jar cf a.jar -C src . 2>/dev/null"), 0);
  RunResult r = runZipsieve(s / "x", {"d", (s / "a.jar").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(maskLines(r.err), kEnd);
  Tree got = readTree(s / "x");
  ASSERT_TRUE(got.count("META-INF/MANIFEST.MF"));
  got.erase("META-INF/MANIFEST.MF");
  got.erase("META-INF/");
  EXPECT_EQ(got, tree);
}

}  // namespace
}  // namespace zt
