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

// The sample tree under src/ in the scratch directory, archived by a shell command run there.
void archiveSample(const Scratch& s, const std::string& command) {
  writeTree(s / "src", sampleTree());
  ASSERT_EQ(shell(s.dir(), command), 0) << command;
}

// Extracts the scratch directory's `archive` into a fresh x/, from the file or through a pipe.
RunResult extract(const Scratch& s, const std::string& archive, bool pipe = false) {
  fs::remove_all(s / "x");
  fs::create_directory(s / "x");
  std::string path = (s / archive).string();
  RunResult r = runZipsieve(s / "x", {"d", pipe ? "/dev/stdin" : path}, path, pipe);
  r.err = maskLines(r.err);
  return r;
}

// Python's zipfile, writing to a seekable file or (unseekable) through a file object that
// can only write: then every entry's sizes follow its data.
std::string pythonWriter(bool seekable) {
  return std::string("import os, zipfile\n") +
         "class Unseekable:\n"
         "    def __init__(self, f): self.f = f\n"
         "    def write(self, b): return self.f.write(b)\n"
         "    def flush(self): self.f.flush()\n"
         "with open('a.zip', 'wb') as f, zipfile.ZipFile(" +
         (seekable ? "f" : "Unseekable(f)") +
         ", 'w') as z:\n"
         "    for root, dirs, files in sorted(os.walk('src')):\n"
         "        rel = os.path.relpath(root, 'src')\n"
         "        if rel != '.':\n"
         "            z.writestr(zipfile.ZipInfo(rel + '/'), b'', compress_type=zipfile.ZIP_DEFLATED)\n"
         "        for name in sorted(files):\n"
         "            path = os.path.join(root, name)\n"
         "            kind = zipfile.ZIP_STORED if name.endswith('.bin') else zipfile.ZIP_DEFLATED\n"
         "            z.write(path, os.path.relpath(path, 'src'), compress_type=kind)\n";
}

TEST(Interop, InfoZipZip) {
  if (!have("zip")) GTEST_SKIP() << "no zip";
  Scratch s;
  archiveSample(s, "cd src && zip -q -r -X ../a.zip .");
  RunResult r = extract(s, "a.zip");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readTree(s / "x"), sampleTree());
}

// Directories written as members of their own, the deflated ones as the 2-byte empty deflate
// stream.
TEST(Interop, PythonZipfile) {
  if (!have("python3")) GTEST_SKIP() << "no python3";
  Scratch s;
  writeFile(s / "make.py", pythonWriter(true));
  archiveSample(s, "python3 make.py");
  RunResult r = extract(s, "a.zip");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readTree(s / "x"), sampleTree());
  EXPECT_EQ(r.err, "[extract.cpp,#]Writing Uncompressed data [docs/deep/blob.bin,70002,70000]\n" + kEnd);
}

// Streaming writers put the sizes in a descriptor after the data.
TEST(Interop, InfoZipZipToAPipe) {
  if (!have("zip")) GTEST_SKIP() << "no zip";
  Scratch s;
  archiveSample(s, "cd src && zip -q -r - . | cat > ../a.zip");
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "through a pipe" : "from a file");
    RunResult r = extract(s, "a.zip", pipe);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "[extract.cpp,#]Writing Uncompressed data [pkg/__init__.py,0,0]\n" + kEnd);
    EXPECT_EQ(readTree(s / "x"), sampleTree());
  }
}

TEST(Interop, PythonZipfileToAnUnseekableFile) {
  if (!have("python3")) GTEST_SKIP() << "no python3";
  Scratch s;
  writeFile(s / "make.py", pythonWriter(false));
  archiveSample(s, "python3 make.py");
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "through a pipe" : "from a file");
    RunResult r = extract(s, "a.zip", pipe);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readTree(s / "x"), sampleTree());
  }
}

TEST(Interop, JarTool) {
  if (!have("jar")) GTEST_SKIP() << "no jar tool";
  Scratch s;
  archiveSample(s, "jar cf a.jar -C src . 2>/dev/null");
  RunResult r = extract(s, "a.jar");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kEnd);
  Tree got = readTree(s / "x");
  ASSERT_TRUE(got.count("META-INF/MANIFEST.MF"));
  got.erase("META-INF/MANIFEST.MF");
  got.erase("META-INF/");
  EXPECT_EQ(got, sampleTree());
}

}  // namespace
}  // namespace zt
