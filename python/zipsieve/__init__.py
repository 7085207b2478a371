"""zipsieve: a ZIP archive read once, front to back, entry by entry, as it arrives.

    import zipsieve
    for entry in zipsieve.entries(source):      # a path, a binary file object, or an
        data = entry.read()                      # iterable of bytes chunks
        if entry.outcome.result != "intact":
            print(entry.name, entry.outcome.reason)

Every entry's bytes are checked against its CRC-32 and sizes; with recover=True the walk reads
on through damage as the tool's mode r does. Iterating on reads past the rest of an entry.
The module calls libzipsieve's C interface through ctypes: nothing is compiled at install.
A file object's read or an iterable's next is called from the archive's own thread (holding
the interpreter's lock, as any Python code does), while the loop waits for it.
"""

import ctypes
import ctypes.util
import os

__all__ = ["entries", "Archive", "Entry", "Outcome", "Error"]

ZS_OK, ZS_END = 0, 1
_RESULTS = ["intact", "damaged", "partial", "recovered through the central directory", "skipped for its method",
            "encrypted", "wrong password", "refused path", "not written", "cut"]


class _Options(ctypes.Structure):
    _fields_ = [("recover", ctypes.c_int), ("password", ctypes.c_char_p), ("max_output", ctypes.c_uint64),
                ("max_decoder_memory", ctypes.c_uint64), ("threads", ctypes.c_uint)]


class _Entry(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("stored_name", ctypes.c_void_p), ("stored_name_len", ctypes.c_size_t),
                ("offset", ctypes.c_uint64), ("compressed_size", ctypes.c_uint64), ("size", ctypes.c_uint64),
                ("crc32", ctypes.c_uint32), ("method", ctypes.c_uint16), ("flags", ctypes.c_uint16),
                ("encrypted", ctypes.c_int), ("streamed", ctypes.c_int), ("directory", ctypes.c_int),
                ("has_time", ctypes.c_int), ("mtime", ctypes.c_int64), ("mode", ctypes.c_uint32),
                ("link_target", ctypes.c_char_p)]


class _Outcome(ctypes.Structure):
    _fields_ = [("result", ctypes.c_int), ("word", ctypes.c_char_p), ("reason", ctypes.c_char_p),
                ("messages", ctypes.c_char_p), ("tallied", ctypes.c_int), ("crc32", ctypes.c_uint32),
                ("size", ctypes.c_uint64)]


_READ_FN = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


def _load():
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = []
    if os.environ.get("ZIPSIEVE_LIBRARY"):
        candidates.append(os.environ["ZIPSIEVE_LIBRARY"])
    try:
        from . import _where
        candidates.append(os.path.normpath(os.path.join(here, _where.LIBRARY)))
    except ImportError:
        pass
    found = ctypes.util.find_library("zipsieve")
    if found:
        candidates.append(found)
    candidates.append("libzipsieve.so")
    last = None
    for c in candidates:
        try:
            return ctypes.CDLL(c)
        except OSError as e:
            last = e
    raise ImportError("libzipsieve cannot be loaded: %s" % last)


_lib = _load()
_lib.zs_new.restype = ctypes.c_void_p
_lib.zs_new.argtypes = [ctypes.POINTER(_Options)]
_lib.zs_options_init.argtypes = [ctypes.POINTER(_Options)]
for _name, _args in [("zs_open_path", [ctypes.c_char_p]), ("zs_open_fd", [ctypes.c_int]),
                     ("zs_open_read", [_READ_FN, ctypes.c_void_p]), ("zs_next", [ctypes.POINTER(_Entry)]),
                     ("zs_read", [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]),
                     ("zs_skip", []), ("zs_get_outcome", [ctypes.POINTER(_Outcome)])]:
    getattr(_lib, _name).argtypes = [ctypes.c_void_p] + _args
    getattr(_lib, _name).restype = ctypes.c_int
_lib.zs_whole.argtypes = [ctypes.c_void_p]
_lib.zs_messages.argtypes = [ctypes.c_void_p]
_lib.zs_messages.restype = ctypes.c_char_p
_lib.zs_error.argtypes = [ctypes.c_void_p]
_lib.zs_error.restype = ctypes.c_char_p
_lib.zs_free.argtypes = [ctypes.c_void_p]
_lib.zs_version.restype = ctypes.c_char_p

__version__ = _lib.zs_version().decode()


class Error(Exception):
    """The archive cannot be opened, or the library was used out of step."""


def _lines(text):
    return os.fsdecode(text or b"").splitlines()


class Outcome:
    """What became of an entry: result (the tool's word: "intact", "damaged", "cut", ...),
    reason ("CRC-32 differs", ...), the tool's messages about it, and the decoded bytes'
    crc32 and size where they were counted (else None)."""

    def __init__(self, o):
        self.result = _RESULTS[o.result] if 0 <= o.result < len(_RESULTS) else str(o.result)
        self.word = os.fsdecode(o.word)
        self.reason = os.fsdecode(o.reason)
        self.messages = _lines(o.messages)
        self.crc32 = o.crc32 if o.tallied else None
        self.size = o.size if o.tallied else None

    @property
    def intact(self):
        return self.result == "intact"

    def __repr__(self):
        return "Outcome(%r, %r)" % (self.result, self.reason)


class Entry:
    """One entry: name (as it would be written), stored_name (its bytes as archived), size and
    compressed_size (as the local header gives them: 0 for a streamed entry until its end,
    see outcome.size), method, flags, crc32, offset, encrypted, streamed, directory, mtime
    (Unix seconds or None), mode (the Unix mode the central directory gives, when the source
    is a path or a descriptor of a regular file and the entry was made on Unix; else 0) and
    link_target (a symbolic link's target as str, once the link came out intact; else None).
    read(n) gives decoded bytes; outcome reads past the rest first."""

    def __init__(self, archive, e):
        self._archive = archive
        self.name = os.fsdecode(e.name)
        self.stored_name = ctypes.string_at(e.stored_name, e.stored_name_len)
        self.offset = e.offset
        self.size = e.size
        self.compressed_size = e.compressed_size
        self.crc32 = e.crc32
        self.method = e.method
        self.flags = e.flags
        self.encrypted = bool(e.encrypted)
        self.streamed = bool(e.streamed)
        self.directory = bool(e.directory)
        self.mtime = e.mtime if e.has_time else None
        self.mode = e.mode
        self.link_target = os.fsdecode(e.link_target) if e.link_target else None
        self._outcome = None

    def read(self, n=-1):
        """Up to n decoded bytes (all that are left when n < 0); b"" at the entry's end."""
        if self._outcome is not None:
            return b""
        return self._archive._read(self, n)

    @property
    def outcome(self):
        if self._outcome is None:
            self._archive._skip(self)
        return self._outcome

    def __repr__(self):
        return "Entry(%r, size=%d)" % (self.name, self.size)


class Archive:
    """An archive being walked: iterate it for its entries. After the last, whole says
    whether every entry came out intact and the archive was whole, and messages holds the
    tool's lines said outside any entry. Options: recover, password (str or bytes),
    max_output (decoded bytes in all), max_decoder_memory (the largest LZMA/xz dictionary
    or zstd window an entry may ask for; at most and by default 128 MiB), threads (1: each
    decoded block handed over in place; 2 or more: the walk decodes up to 32 MiB ahead of
    the loop, on its one thread)."""

    def __init__(self, source, recover=False, password=None, max_output=None, max_decoder_memory=None, threads=1):
        opts = _Options()
        _lib.zs_options_init(ctypes.byref(opts))
        opts.recover = 1 if recover else 0
        if password is not None:
            opts.password = password.encode() if isinstance(password, str) else bytes(password)
        if max_output is not None:
            opts.max_output = max_output
        if max_decoder_memory is not None:
            opts.max_decoder_memory = max_decoder_memory
        opts.threads = threads
        self._h = _lib.zs_new(ctypes.byref(opts))
        if not self._h:
            raise MemoryError("alloc error")
        self._reader = None
        self._failure = None
        self._current = None
        self.whole = None
        self.messages = []
        try:
            self._open(source)
        except BaseException:
            self.close()
            raise

    def _open(self, source):
        if isinstance(source, (str, bytes, os.PathLike)):
            status = _lib.zs_open_path(self._h, os.fsencode(source))
        elif isinstance(source, int):
            status = _lib.zs_open_fd(self._h, source)
        else:
            self._reader = _READ_FN(self._make_reader(source))
            status = _lib.zs_open_read(self._h, self._reader, None)
        if status != ZS_OK:
            raise Error(os.fsdecode(_lib.zs_error(self._h)))

    def _make_reader(self, source):
        """A read function over a file object (readinto or read) or an iterable of chunks."""
        if hasattr(source, "readinto"):
            # Straight into the walk's buffer (a read may ask for up to 32 MiB at once).
            def read_into(_context, buf, n):
                try:
                    k = source.readinto(memoryview((ctypes.c_char * n).from_address(buf)).cast("B")) or 0
                    return k
                except BaseException as e:  # handed to the loop, which raises it
                    self._failure = e
                    return -1
            return read_into
        if hasattr(source, "read"):
            pull = source.read
        else:
            chunks = iter(source)
            held = [b""]

            def pull(n):
                while not held[0]:
                    try:
                        held[0] = bytes(next(chunks))
                    except StopIteration:
                        return b""
                data, held[0] = held[0][:n], held[0][n:]
                return data

        def read(_context, buf, n):
            try:
                data = pull(n)
                if len(data) > n:
                    raise ValueError("the source gave more bytes than asked")
                ctypes.memmove(buf, data, len(data))
                return len(data)
            except BaseException as e:  # handed to the loop, which raises it
                self._failure = e
                return -1
        return read

    def __iter__(self):
        e = _Entry()
        while True:
            status = _lib.zs_next(self._h, ctypes.byref(e))
            self._settle_current()
            if status == ZS_END:
                self.whole = bool(_lib.zs_whole(self._h))
                self.messages = _lines(_lib.zs_messages(self._h))
                self._raise_failure()
                return
            if status != ZS_OK:
                raise Error(os.fsdecode(_lib.zs_error(self._h)))
            self._current = Entry(self, e)
            yield self._current

    def _settle_current(self):
        """The entry before the one zs_next just gave has ended: its outcome is known."""
        if self._current is not None and self._current._outcome is None:
            self._take_outcome(self._current)
        self._current = None

    def _take_outcome(self, entry):
        o = _Outcome()
        _lib.zs_get_outcome(self._h, ctypes.byref(o))
        entry._outcome = Outcome(o)

    def _raise_failure(self):
        if self._failure is not None:
            e, self._failure = self._failure, None
            raise e

    def _check(self, entry):
        if not self._h:
            raise Error("the archive is closed")
        if entry is not self._current:
            raise Error("the entry is not the one in progress")

    def _read(self, entry, n):
        self._check(entry)
        out = bytearray()
        got = ctypes.c_size_t()
        size = n if n >= 0 else 1 << 16
        buf = ctypes.create_string_buffer(size)
        while n < 0 or len(out) < n:
            want = size if n < 0 else min(size, n - len(out))
            if _lib.zs_read(self._h, buf, want, ctypes.byref(got)) != ZS_OK:
                raise Error(os.fsdecode(_lib.zs_error(self._h)))
            if got.value == 0:
                self._take_outcome(entry)
                break
            out += buf.raw[:got.value]
            if n >= 0:
                break  # what came: a read gives what there is, at least one byte
        return bytes(out)

    def _skip(self, entry):
        self._check(entry)
        if _lib.zs_skip(self._h) != ZS_OK:
            raise Error(os.fsdecode(_lib.zs_error(self._h)))
        self._take_outcome(entry)

    def close(self):
        """Gives the walk up where it stands."""
        if self._h:
            _lib.zs_free(self._h)
            self._h = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()


def entries(source, recover=False, password=None, max_output=None, max_decoder_memory=None, threads=1):
    """The entries of the archive at source (a path, a file descriptor, a binary file object
    or an iterable of bytes chunks), one after the other."""
    archive = Archive(source, recover=recover, password=password, max_output=max_output,
                      max_decoder_memory=max_decoder_memory, threads=threads)
    try:
        yield from archive
    finally:
        archive.close()
