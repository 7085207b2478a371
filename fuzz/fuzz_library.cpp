// fuzz_library.cpp - the libFuzzer target of the library's C interface: every input is an
// archive read through a read function or, as a file (its central directory read for the
// modes), through a descriptor of a memory file (the source, its stride, the walk, the
// threads and the caller's piece size taken from the last bytes), entries read whole, in
// pieces or left half-read. Beyond the sanitizers it aborts when the interface breaks a
// promise: an entry read whole and called intact whose bytes are not those counted, a link
// target given to an entry that is no link or not whole or whose bytes differ, a read that
// gives more than asked, a walk that does not end with ZS_END, a status outside the list.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ground.h"
#include "zipsieve/zipsieve.h"

// The library maps its two buffers: each lies between guard pages here, so that any overrun
// faults at once (the sanitizers do not watch mapped memory).
extern "C" void* zsFuzzMmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t rounded = (len + page - 1) / page * page;
  void* base = mmap(addr, rounded + 2 * page, PROT_NONE, flags, fd, off);
  if (base == MAP_FAILED) return MAP_FAILED;
  unsigned char* user = static_cast<unsigned char*>(base) + page + (rounded - len);
  if (mprotect(static_cast<unsigned char*>(base) + page, rounded, prot) != 0) abort();
  return user;
}

extern "C" int zsFuzzMunmap(void* addr, size_t len) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t rounded = (len + page - 1) / page * page;
  unsigned char* base = static_cast<unsigned char*>(addr) - (rounded - len) - page;
  return munmap(base, rounded + 2 * page);
}

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at;
  size_t stride;
};

ptrdiff_t readInput(void* context, void* buf, size_t n) {
  Input* in = static_cast<Input*>(context);
  size_t k = n < in->stride ? n : in->stride;
  if (k > in->size - in->at) k = in->size - in->at;
  memcpy(buf, in->data + in->at, k);
  in->at += k;
  return static_cast<ptrdiff_t>(k);
}

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "zipsieve library fuzz target: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The last two bytes steer the run (so that an archive seed runs as it is): the walk (bit 0),
  // the read function's stride, a file instead (0x40), threads 2 (0x20), the password (0x80);
  // then the caller's pieces and the entry left after one piece (0: none).
  const uint8_t how = data[size - 2], pieceHow = data[size - 1];
  const bool recover = how & 1;
  const size_t strides[] = {SIZE_MAX, 1, 3, 64, 4096};
  const size_t pieces[] = {65536, 1, 7, 512};
  Input in{data, size - 2, 0, strides[(how >> 1) % 5]};
  const size_t piece = pieces[pieceHow % 4];
  const int halfRead = pieceHow >> 2;

  zs_options o;
  zs_options_init(&o);
  o.recover = recover;
  o.password = (how & 0x80) ? "SECRET" : nullptr;
  o.threads = (how & 0x20) ? 2 : 1;
  zs_archive* a = zs_new(&o);
  if (!a) fail("no handle");
  if (how & 0x40) {
    int fd = memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0 || write(fd, in.data, in.size) != static_cast<ssize_t>(in.size) || lseek(fd, 0, SEEK_SET) != 0) fail("no memory file");
    if (zs_open_fd(a, fd) != ZS_OK) fail("open failed");
    close(fd);
  } else if (zs_open_read(a, readInput, &in) != ZS_OK) {
    fail("open failed");
  }
  static unsigned char buf[65536];
  zs_entry e;
  int status;
  int entries = 0;
  while ((status = zs_next(a, &e)) == ZS_OK) {
    entries++;
    uint64_t n = 0;
    uint32_t crc = 0;
    size_t got;
    bool whole = true;
    const size_t targetLen = strlen(e.link_target);
    if (targetLen && (!S_ISLNK(e.mode) || e.directory)) fail("a link target for an entry that is no link");
    if (!(how & 0x40) && (e.mode || targetLen)) fail("a mode from a stream");
    bool sameAsTarget = true;
    for (;;) {
      if (zs_read(a, buf, piece, &got) != ZS_OK) fail("read failed");
      if (got > piece) fail("a read gave more than asked");
      if (got == 0) break;
      sameAsTarget = sameAsTarget && n + got <= targetLen && memcmp(buf, e.link_target + n, got) == 0;
      n += got;
      crc = crc32Update(crc, buf, got);
      if (entries == halfRead) {
        whole = false;
        break;
      }
    }
    if (!whole) continue;
    zs_outcome r;
    if (zs_get_outcome(a, &r) != ZS_OK) fail("no outcome");
    if (r.result < ZS_INTACT || r.result > ZS_CUT) fail("an outcome outside the list");
    if (r.result == ZS_INTACT && r.tallied && (r.size != n || r.crc32 != crc)) fail("intact, but not the bytes counted");
    if (targetLen && ((r.result != ZS_INTACT && r.result != ZS_CENTRAL) || n != targetLen || !sameAsTarget))
      fail("a link target that is not the link's whole bytes");
  }
  if (status != ZS_END) fail("the walk did not end with ZS_END");
  (void)zs_whole(a);
  (void)zs_messages(a);
  zs_free(a);
  return 0;
}
