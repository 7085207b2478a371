// harness.cpp - running the binary as a user would: in its own working directory, output
// captured in files, status read from the exit.
#include "harness.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#ifndef ZIPSIEVE_BIN
#error "ZIPSIEVE_BIN must name the binary under test"
#endif

namespace zt {

Scratch::Scratch() {
  std::string tmpl = (fs::temp_directory_path() / "zipsieve-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  fs::create_directory(dir_ / "x");  // where the tool runs
}

Scratch::~Scratch() {
  std::error_code ec;
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir_, ec);
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string archiveFile(const Scratch& s, const std::string& bytes, const std::string& name) {
  fs::path p = s.dir() / name;
  writeFile(p, bytes);
  return p.string();
}

namespace {

// In the child: a pipe on standard input, fed with the file's bytes by a process of its own.
int pipeFrom(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t feeder = fork();
  if (feeder < 0) return -1;
  if (feeder == 0) {
    close(fds[0]);
    std::string data = readFile(path);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t w = write(fds[1], p, left);
      if (w <= 0) break;
      p += w;
      left -= static_cast<size_t>(w);
    }
    _exit(0);
  }
  close(fds[1]);
  return fds[0];
}

}  // namespace

RunResult runZipsieve(const fs::path& cwd, const std::vector<std::string>& args,
                      const std::string& stdinPath, bool viaPipe) {
  fs::path outPath = cwd.parent_path() / ".stdout";
  fs::path errPath = cwd.parent_path() / ".stderr";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int in = viaPipe ? pipeFrom(stdinPath) : open(stdinPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(121);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    std::string bin = ZIPSIEVE_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(122);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

std::map<std::string, std::string> readTree(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_directory() && !it->is_symlink()) {
      tree[rel + "/"] = "";
    } else {
      tree[rel] = it->is_symlink() ? "->" + fs::read_symlink(it->path()).string() : readFile(it->path());
    }
  }
  return tree;
}

std::string maskLines(const std::string& messages) {
  static const std::regex loc(R"(([A-Za-z_]+\.cpp)([:,])[0-9]+)");
  return std::regex_replace(messages, loc, "$1$2#");
}

}  // namespace zt
