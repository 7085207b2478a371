/* lib_c_probe.c - the C interface used from C (compiled as C99): an archive read through a
 * read function of a given stride, each entry summed up in one line for the tests to compare. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zipsieve/zipsieve.h"

struct file_source {
  FILE* f;
  size_t stride;
};

static ptrdiff_t read_file(void* context, void* buf, size_t n) {
  struct file_source* s = context;
  if (s->stride && n > s->stride) n = s->stride;
  size_t got = fread(buf, 1, n, s->f);
  return got == 0 && ferror(s->f) ? -1 : (ptrdiff_t)got;
}

static uint32_t crc_update(uint32_t crc, const unsigned char* p, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int k = 0; k < 8; k++) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

/* Appends to a growing text. */
static void add(char** text, size_t* len, const char* s) {
  size_t n = strlen(s);
  char* t = realloc(*text, *len + n + 1);
  if (!t) return;
  memcpy(t + *len, s, n + 1);
  *text = t;
  *len += n;
}

/* "stored name|size|crc|word|reason" a line per entry, then "whole" or "not whole"; NULL when
 * the archive cannot be opened. The caller frees it. */
char* zsCProbe(const char* path, int recover, size_t stride, size_t read_size, const char* password) {
  struct file_source src = {fopen(path, "rb"), stride};
  if (!src.f) return NULL;
  zs_options o;
  zs_options_init(&o);
  o.recover = recover;
  o.password = password;
  zs_archive* a = zs_new(&o);
  char* text = NULL;
  size_t len = 0;
  unsigned char* buf = malloc(read_size);
  if (a && buf && zs_open_read(a, read_file, &src) == ZS_OK) {
    add(&text, &len, "");
    zs_entry e;
    int status;
    while ((status = zs_next(a, &e)) == ZS_OK) {
      uint64_t size = 0;
      uint32_t crc = 0;
      size_t got;
      while (zs_read(a, buf, read_size, &got) == ZS_OK && got > 0) {
        size += got;
        crc = crc_update(crc, buf, got);
      }
      zs_outcome r;
      zs_get_outcome(a, &r);
      char line[200];
      snprintf(line, sizeof line, "|%llu|%08x|%s|%s\n", (unsigned long long)size, crc, r.word, r.reason);
      add(&text, &len, e.stored_name);
      add(&text, &len, line);
    }
    add(&text, &len, status == ZS_END && zs_whole(a) ? "whole\n" : "not whole\n");
  }
  free(buf);
  zs_free(a);
  fclose(src.f);
  return text;
}

/* "stored name|mode in octal|link target" a line per entry of the archive at `path`, read
 * with `threads`; NULL when it cannot be opened. The caller frees it. */
char* zsCModes(const char* path, unsigned threads) {
  zs_options o;
  zs_options_init(&o);
  o.threads = threads;
  zs_archive* a = zs_new(&o);
  char* text = NULL;
  size_t len = 0;
  if (a && zs_open_path(a, path) == ZS_OK) {
    add(&text, &len, "");
    zs_entry e;
    while (zs_next(a, &e) == ZS_OK) {
      char line[64];
      snprintf(line, sizeof line, "|%o|", (unsigned)e.mode);
      add(&text, &len, e.stored_name);
      add(&text, &len, line);
      add(&text, &len, e.link_target);
      add(&text, &len, "\n");
    }
  }
  zs_free(a);
  return text;
}
