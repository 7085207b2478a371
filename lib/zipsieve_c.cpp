// zipsieve_c.cpp - the C interface over the C++ one: a handle that holds the options, the
// archive, the strings of the entry and outcome given out last, and the last error's words.
// Nothing thrown reaches the caller: a failed allocation is ZS_ERR_MEMORY.
#include "zipsieve/zipsieve.h"

#include <exception>
#include <memory>
#include <new>
#include <string>

#include "zipsieve/zipsieve.hpp"

// Puts a C face on the C++ archive reader: zs_new makes a handle, one of the zs_open_* calls gives
// it an archive, and zs_next, zs_read, zs_skip and zs_get_outcome then work on that archive. Calls
// that need an archive return a status code, with the words for it usually left in the handle.
// Strings given out point into the handle's own members, so they last until a later call replaces
// that member or zs_free destroys it.
struct zs_archive {
  zipsieve::Options options;
  std::unique_ptr<zipsieve::Archive> archive;
  zipsieve::EntryInfo entry;
  zipsieve::Outcome outcome;
  std::string outcomeMessages;
  std::string archiveMessages;
  std::string error;
};

namespace {

// Stores the message on success too, so zs_error then speaks of this call and not of an older
// failure.
int statusOf(zs_archive* a, const zipsieve::Error& e) {
  a->error = e.message;
  switch (e.status) {
    case zipsieve::Status::kOk: return ZS_OK;
    case zipsieve::Status::kEnd: return ZS_END;
    case zipsieve::Status::kOpenFailed: return ZS_ERR_OPEN;
    case zipsieve::Status::kNoMemory: return ZS_ERR_MEMORY;
    case zipsieve::Status::kBadArgument: return ZS_ERR_ARGUMENT;
    case zipsieve::Status::kNoEntry: return ZS_ERR_STATE;
  }
  // Reached only by a status value outside the enumerators, since the switch has no default.
  return ZS_ERR_STATE;
}

// Ends each line with a newline, the last one included: "a" and "b" give "a\nb\n", and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Opens the archive with `open` unless one is open already.
template <typename F>
int openWith(zs_archive* a, F open) {
  if (!a) return ZS_ERR_ARGUMENT;
  if (a->archive) {
    a->error = "the archive is open already";
    return ZS_ERR_ARGUMENT;
  }
  try {
    zipsieve::Error err;
    // If `open` returns null or throws, `archive` stays empty, so the same handle can be opened
    // again.
    a->archive = open(&err);
    return statusOf(a, err);
  } catch (const std::exception&) {
    a->error = "alloc error";
    return ZS_ERR_MEMORY;
  }
}

// Takes both failures of the callers' `!a || !a->archive` test: a null handle has nowhere to keep
// words, so it gets only the code.
int noArchive(zs_archive* a) {
  if (!a) return ZS_ERR_ARGUMENT;
  a->error = "the archive is not open";
  return ZS_ERR_STATE;
}

}  // namespace

extern "C" {

void zs_options_init(zs_options* o) {
  if (!o) return;
  o->recover = 0;
  o->password = nullptr;
  o->max_output = UINT64_MAX;
  o->max_decoder_memory = 0;
  o->threads = 1;
}

zs_archive* zs_new(const zs_options* o) {
  zs_archive* a = new (std::nothrow) zs_archive;
  // With null options the handle keeps the defaults of zipsieve::Options.
  if (!a || !o) return a;
  try {
    a->options.recover = o->recover != 0;
    // Kept as a flag of its own, so a password of length zero still counts as given.
    a->options.hasPassword = o->password != nullptr;
    if (o->password) a->options.password = o->password;
    a->options.maxOutput = o->max_output;
    a->options.maxDecoderMemory = o->max_decoder_memory;
    a->options.threads = o->threads;
  } catch (const std::exception&) {
    delete a;
    return nullptr;
  }
  return a;
}

int zs_open_path(zs_archive* a, const char* path) {
  // The comma expression stores the words, then yields the code; a null handle yields the code
  // alone.
  if (!path) return a ? (a->error = "no path", ZS_ERR_ARGUMENT) : ZS_ERR_ARGUMENT;
  return openWith(a, [&](zipsieve::Error* e) { return zipsieve::Archive::openPath(path, a->options, e); });
}

int zs_open_fd(zs_archive* a, int fd) {
  return openWith(a, [&](zipsieve::Error* e) { return zipsieve::Archive::openFd(fd, a->options, e); });
}

int zs_open_read(zs_archive* a, zs_read_fn read, void* context) {
  if (!read) return a ? (a->error = "no read function", ZS_ERR_ARGUMENT) : ZS_ERR_ARGUMENT;
  return openWith(a, [&](zipsieve::Error* e) {
    // `read` and `context` are captured by value, so the callable doesn't refer to this call's
    // parameters. What `context` points to remains the caller's to keep alive while the archive
    // may read.
    return zipsieve::Archive::openReader([read, context](void* buf, size_t n) { return read(context, buf, n); },
                                         a->options, e);
  });
}

int zs_next(zs_archive* a, zs_entry* out) {
  if (!a || !a->archive) return noArchive(a);
  try {
    int status = statusOf(a, a->archive->next(&a->entry));
    // Until the walk has reached its end, zs_messages returns an empty string.
    if (status == ZS_END) a->archiveMessages = joined(a->archive->messages());
    // A null `out` still moves on to the next entry; on any status but ZS_OK, `*out` is left
    // untouched.
    if (status != ZS_OK || !out) return status;
    const zipsieve::EntryInfo& e = a->entry;
    out->name = e.name.c_str();
    out->stored_name = e.storedName.c_str();
    // The length is given because a stored name may hold zero bytes, where strlen would stop
    // short.
    out->stored_name_len = e.storedName.size();
    out->offset = e.offset;
    out->compressed_size = e.compressedSize;
    out->size = e.size;
    out->crc32 = e.crc32;
    out->method = e.method;
    out->flags = e.flags;
    out->encrypted = e.encrypted;
    out->streamed = e.streamed;
    out->directory = e.directory;
    out->has_time = e.hasTime;
    out->mtime = e.mtime;
    out->mode = e.mode;
    out->link_target = e.linkTarget.c_str();
    return status;
  } catch (const std::exception&) {
    a->error = "alloc error";
    return ZS_ERR_MEMORY;
  }
}

int zs_read(zs_archive* a, void* buf, size_t n, size_t* got) {
  // Cleared before any check, so a call refused for want of an archive reports 0 bytes.
  if (got) *got = 0;
  if (!a || !a->archive) return noArchive(a);
  try {
    return statusOf(a, a->archive->read(buf, n, got));
  } catch (const std::exception&) {
    return ZS_ERR_MEMORY;
  }
}

int zs_skip(zs_archive* a) {
  if (!a || !a->archive) return noArchive(a);
  try {
    return statusOf(a, a->archive->skip());
  } catch (const std::exception&) {
    return ZS_ERR_MEMORY;
  }
}

int zs_get_outcome(zs_archive* a, zs_outcome* out) {
  if (!a || !a->archive) return noArchive(a);
  if (!out) return ZS_ERR_ARGUMENT;
  try {
    // Copied into the handle first, so the pointers set below outlive this call; the next
    // zs_get_outcome replaces them.
    a->outcome = a->archive->outcome();
    a->outcomeMessages = joined(a->outcome.messages);
  } catch (const std::exception&) {
    a->error = "alloc error";
    return ZS_ERR_MEMORY;
  }
  const zipsieve::Outcome& o = a->outcome;
  out->result = static_cast<int>(o.result);
  out->word = o.word.c_str();
  out->reason = o.reason.c_str();
  out->messages = a->outcomeMessages.c_str();
  out->tallied = o.tallied;
  out->crc32 = o.crc32;
  out->size = o.size;
  // Says only that the outcome was fetched; how the entry fared is in `out->result`.
  return ZS_OK;
}

// Gives 0 for a null handle or one with no archive open, the same as for an archive that isn't
// whole.
int zs_whole(const zs_archive* a) { return a && a->archive && a->archive->whole(); }

const char* zs_messages(zs_archive* a) { return a ? a->archiveMessages.c_str() : ""; }

const char* zs_error(const zs_archive* a) { return a ? a->error.c_str() : "no handle"; }

// Null is allowed, as delete ignores it.
void zs_free(zs_archive* a) { delete a; }

const char* zs_version(void) { return zipsieve::version(); }

}  // extern "C"
