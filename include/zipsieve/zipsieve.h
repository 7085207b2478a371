/* zipsieve.h - the C interface of libzipsieve (C99), for programs in C and for bindings: a
 * ZIP archive read once, front to back, entry by entry, each entry's decoded bytes checked
 * against its CRC-32 and sizes, with recovery through damage as the tool's mode r does it.
 *
 *   zs_options o;
 *   zs_options_init(&o);
 *   zs_archive* a = zs_new(&o);
 *   if (zs_open_path(a, "in.zip") != ZS_OK) fail(zs_error(a));
 *   zs_entry e;
 *   while (zs_next(a, &e) == ZS_OK) {
 *     char buf[4096];
 *     size_t got;
 *     while (zs_read(a, buf, sizeof buf, &got) == ZS_OK && got > 0) use(buf, got);
 *     zs_outcome r;
 *     zs_get_outcome(a, &r);
 *     if (r.result != ZS_INTACT) warn(e.name, r.reason);
 *   }
 *   zs_free(a);
 *
 * Every call returns a status; nothing is thrown. Memory, threads and the read function's
 * thread are as in zipsieve.hpp: one thread at a time per archive, archives independent, a
 * read function called from the archive's own thread.
 */
#ifndef ZIPSIEVE_H
#define ZIPSIEVE_H

#include <stddef.h>
#include <stdint.h>

#ifndef ZIPSIEVE_C_API
#define ZIPSIEVE_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status values. */
#define ZS_OK 0
#define ZS_END 1            /* zs_next: no more entries */
#define ZS_ERR_OPEN (-1)    /* the archive cannot be opened; zs_error says why */
#define ZS_ERR_MEMORY (-3)  /* the buffers cannot be had */
#define ZS_ERR_ARGUMENT (-4) /* a null handle, buffer or function; opened twice */
#define ZS_ERR_STATE (-5)   /* not opened, or read/skip without an entry in progress */

/* Outcomes of an entry (zs_outcome.result). */
#define ZS_INTACT 0
#define ZS_DAMAGED 1
#define ZS_PARTIAL 2        /* damaged, parts after the damage recovered */
#define ZS_CENTRAL 3        /* recovered through the central directory */
#define ZS_SKIPPED_METHOD 4 /* a compression method not decoded */
#define ZS_ENCRYPTED 5      /* no password */
#define ZS_WRONG_PASSWORD 6
#define ZS_REFUSED_PATH 7
#define ZS_NOT_WRITTEN 8
#define ZS_CUT 9            /* the archive ends inside the entry, or the output limit cut it */

typedef struct zs_archive zs_archive;

/* Up to n bytes into buf: their count (any number from 1 on), 0 at the end, -1 on failure.
 * Called from the archive's own thread. */
typedef ptrdiff_t (*zs_read_fn)(void* context, void* buf, size_t n);

typedef struct zs_options {
  int recover;             /* nonzero: read on through damage, as mode r */
  const char* password;    /* NULL: none (no terminal is ever asked); copied by zs_new */
  uint64_t max_output;     /* decoded bytes of the whole archive, at most (UINT64_MAX: no limit) */
  uint64_t max_decoder_memory; /* the largest LZMA/xz dictionary or zstd window (0: 128 MiB, the most) */
  unsigned threads;        /* 1: blocks handed over in place; 2 or more: up to 32 MiB decoded ahead */
} zs_options;

/* An entry; its strings stay valid until the next zs_next or zs_free. */
typedef struct zs_entry {
  const char* name;         /* as it would be written (confined) */
  const char* stored_name;  /* as archived (its bytes; stored_name_len of them) */
  size_t stored_name_len;
  uint64_t offset;          /* of the local header */
  uint64_t compressed_size; /* as the local header gives them; 0 for a streamed entry */
  uint64_t size;
  uint32_t crc32;
  uint16_t method;
  uint16_t flags;
  int encrypted;
  int streamed;             /* sizes and CRC-32 follow the data */
  int directory;
  int has_time;
  int64_t mtime;            /* Unix seconds */
  uint32_t mode;            /* the Unix mode from the central directory of a regular file; 0: not known */
  const char* link_target;  /* a symbolic link's target, once it came out intact; "" else */
} zs_entry;

/* The outcome of the entry that ended last; strings valid until the next zs_next/zs_free. */
typedef struct zs_outcome {
  int result;               /* ZS_INTACT, ZS_DAMAGED, ... */
  const char* word;         /* the result in the tool's report's words */
  const char* reason;       /* why ("CRC-32 differs", ...), "" when intact */
  const char* messages;     /* the tool's lines about the entry, each ending in '\n' */
  int tallied;              /* crc32 and size are those of the decoded bytes */
  uint32_t crc32;
  uint64_t size;
} zs_outcome;

ZIPSIEVE_C_API void zs_options_init(zs_options* options);
/* A handle with these options (NULL: the defaults); NULL when memory is short. */
ZIPSIEVE_C_API zs_archive* zs_new(const zs_options* options);
ZIPSIEVE_C_API int zs_open_path(zs_archive* a, const char* path);
ZIPSIEVE_C_API int zs_open_fd(zs_archive* a, int fd);  /* the descriptor is duplicated: the caller keeps its own */
ZIPSIEVE_C_API int zs_open_read(zs_archive* a, zs_read_fn read, void* context);
/* The next entry into *entry (the rest of the one in progress read past first). */
ZIPSIEVE_C_API int zs_next(zs_archive* a, zs_entry* entry);
/* Up to n decoded bytes; *got 0 at the entry's end, when its outcome is known. */
ZIPSIEVE_C_API int zs_read(zs_archive* a, void* buf, size_t n, size_t* got);
ZIPSIEVE_C_API int zs_skip(zs_archive* a);
ZIPSIEVE_C_API int zs_get_outcome(zs_archive* a, zs_outcome* outcome);
/* After zs_next gave ZS_END: 1 when every entry came out intact and the archive was whole. */
ZIPSIEVE_C_API int zs_whole(const zs_archive* a);
/* The tool's lines said outside any entry, each ending in '\n'. */
ZIPSIEVE_C_API const char* zs_messages(zs_archive* a);
/* The last error's words ("" when none). */
ZIPSIEVE_C_API const char* zs_error(const zs_archive* a);
/* Gives the walk up and frees everything; NULL is fine. */
ZIPSIEVE_C_API void zs_free(zs_archive* a);
ZIPSIEVE_C_API const char* zs_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ZIPSIEVE_H */
