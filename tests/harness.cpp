// harness.cpp - running the binary as a user would: in its own working directory, output
// captured in files, status read from the exit.
#include "harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <fstream>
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

// One run of the binary: its command line, and the files its output goes to, beside `cwd`.
struct Launch {
  Launch(const fs::path& cwd, const std::vector<std::string>& args)
      : outPath(cwd.parent_path() / ".stdout"), errPath(cwd.parent_path() / ".stderr"), command(zipsieveCommand(args)) {
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  RunResult result(int st) const {
    RunResult r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
  }
  fs::path outPath;
  fs::path errPath;
  std::vector<std::string> command;
  std::vector<char*> argv;
};

}  // namespace

RunResult runZipsieve(const fs::path& cwd, const std::vector<std::string>& args,
                      const std::string& stdinPath, bool viaPipe) {
  Launch l(cwd, args);
  const fs::path& outPath = l.outPath;
  const fs::path& errPath = l.errPath;
  std::vector<char*>& argv = l.argv;
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int in = viaPipe ? pipeFrom(stdinPath) : open(stdinPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(121);
    setsid();  // no controlling terminal: a run never asks the one the tests were started from
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvp(argv[0], argv.data());
    _exit(122);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return l.result(st);
}

std::map<std::string, std::string> readTree(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).string();  // a link is named, not followed
    if (it->is_directory() && !it->is_symlink()) {
      tree[rel + "/"] = "";
    } else {
      tree[rel] = it->is_symlink() ? "->" + fs::read_symlink(it->path()).string() : readFile(it->path());
    }
  }
  return tree;
}

// By hand rather than with std::regex, whose matcher recurses once per character and runs
// out of stack on a message that carries a 64 KiB name.
std::string maskLines(const std::string& messages) {
  std::string out;
  size_t i = 0;
  for (size_t at; (at = messages.find(".cpp", i)) != std::string::npos;) {
    size_t sep = at + 4;
    size_t digits = sep + 1;
    while (digits < messages.size() && isdigit(static_cast<unsigned char>(messages[digits]))) digits++;
    bool located = sep < messages.size() && (messages[sep] == ':' || messages[sep] == ',') && digits > sep + 1;
    size_t name = at;
    while (name > i && (isalnum(static_cast<unsigned char>(messages[name - 1])) || messages[name - 1] == '_')) name--;
    const std::string file = messages.substr(name, at - name);
    if (located && (file == "extract" || file.rfind("extract_", 0) == 0)) {
      out.append(messages, i, name - i);
      out += "extract*.cpp";
      out += messages[sep];
      out += '#';
      i = digits;
      continue;
    }
    out.append(messages, i, sep + 1 - i);
    if (located) out += '#';
    i = located ? digits : sep + 1;
    if (i > messages.size()) i = messages.size();
  }
  out.append(messages, i);
  return out;
}

bool zipsieveWrapped() {
  const char* w = getenv("ZIPSIEVE_WRAPPER");
  return w && *w;
}

std::vector<std::string> zipsieveCommand(const std::vector<std::string>& args) {
  std::vector<std::string> command;
  if (zipsieveWrapped()) {
    std::istringstream words(getenv("ZIPSIEVE_WRAPPER"));
    for (std::string w; words >> w;) command.push_back(w);
  }
  command.push_back(ZIPSIEVE_BIN);
  // Options for every run ($ZIPSIEVE_TEST_OPTIONS, before the test's own), so that the whole
  // suite can run with one thread or several, with the fast path of deflate or without it.
  if (const char* options = getenv("ZIPSIEVE_TEST_OPTIONS")) {
    std::istringstream words(options);
    for (std::string w; words >> w;) command.push_back(w);
  }
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// posix_spawn runs nothing of this process in the child, so it is safe while other threads
// allocate; the file actions set up what runZipsieve's child does by hand.
RunResult spawnZipsieve(const fs::path& cwd, const std::vector<std::string>& args) {
  Launch l(cwd, args);
  const fs::path& outPath = l.outPath;
  const fs::path& errPath = l.errPath;
  std::vector<std::string>& command = l.command;
  std::vector<char*>& argv = l.argv;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // no controlling terminal, as above
  pid_t pid;
  int e = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (e != 0) throw std::runtime_error("posix_spawn " + command[0] + ": " + strerror(e));
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid");
  }
  return l.result(st);
}

}  // namespace zt
