"""The Python module on the built library: the same entries, bytes and outcomes from a path,
a file object and a generator of chunks; skipping, damage, recovery and errors. The archives
are made with Python's zipfile and damaged by hand."""

import io
import os
import sys
import tempfile
import unittest
import zipfile
import zlib

import zipsieve


def make_archive(members, streamed=False):
    buf = io.BytesIO()

    class Unseekable(io.RawIOBase):  # zipfile writes data descriptors to what it cannot seek in
        def writable(self):
            return True

        def write(self, b):
            return buf.write(b)

    with zipfile.ZipFile(Unseekable() if streamed else buf, "w") as z:
        for name, data, method in members:
            z.writestr(zipfile.ZipInfo(name, (2020, 5, 17, 13, 14, 20)), data, compress_type=method)
    return buf.getvalue()


TEXT = b"".join(b"line %d of the text\n" % i for i in range(20000))
MEMBERS = [("a.txt", TEXT, zipfile.ZIP_DEFLATED), ("dir/b.bin", os.urandom(3000), zipfile.ZIP_STORED),
           ("c.bz2", TEXT, zipfile.ZIP_BZIP2), ("d.xz", TEXT, zipfile.ZIP_LZMA), ("empty", b"", zipfile.ZIP_DEFLATED)]


def chunks(data, size):
    for i in range(0, len(data), size):
        yield data[i:i + size]


class Sources(unittest.TestCase):
    def walk(self, source, **kw):
        return [(e.name, e.read(), e.outcome.result, e.outcome.reason) for e in zipsieve.entries(source, **kw)]

    def test_every_source_gives_the_entries(self):
        for streamed in (False, True):
            data = make_archive(MEMBERS, streamed)
            want = [(n, d, "intact", "") for n, d, _ in MEMBERS]
            with tempfile.NamedTemporaryFile(suffix=".zip") as f:
                f.write(data)
                f.flush()
                self.assertEqual(self.walk(f.name), want)
                self.assertEqual(self.walk(os.fsencode(f.name)), want)
                with open(f.name, "rb") as raw:
                    self.assertEqual(self.walk(raw), want)
            self.assertEqual(self.walk(io.BytesIO(data)), want)
            for size in (1, 7, 4096, len(data)):
                self.assertEqual(self.walk(chunks(data, size)), want, size)
            self.assertEqual(self.walk([data[:5], b"", data[5:]]), want)

    def test_entry_fields(self):
        data = make_archive(MEMBERS)
        a = zipsieve.Archive(io.BytesIO(data))
        got = list(a)
        self.assertTrue(a.whole)
        e = got[0]
        self.assertEqual((e.name, e.stored_name, e.size, e.method, e.crc32), ("a.txt", b"a.txt", len(TEXT), 8,
                                                                              zlib.crc32(TEXT)))
        self.assertFalse(e.encrypted or e.streamed or e.directory)
        self.assertIsNotNone(e.mtime)
        self.assertEqual(e.outcome.size, len(TEXT))  # read past when the next came
        self.assertEqual(e.outcome.crc32, zlib.crc32(TEXT))

    def test_read_in_pieces_and_skip_half_read(self):
        data = make_archive(MEMBERS)
        names = []
        for e in zipsieve.entries(chunks(data, 1000)):
            names.append(e.name)
            if e.name == "a.txt":
                piece = e.read(10)
                self.assertTrue(0 < len(piece) <= 10)
                self.assertEqual(piece, TEXT[:len(piece)])
        self.assertEqual(names, [n for n, _, _ in MEMBERS])

    def test_modes_and_links(self):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for name, data, mode in [("run.sh", b"#!/bin/sh\n", 0o100755), ("link", b"run.sh", 0o120777),
                                     ("plain", b"plain", 0o644)]:
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.external_attr = mode << 16
                z.writestr(info, data)
        data = buf.getvalue()
        want = [("run.sh", 0o100755, None, b"#!/bin/sh\n"), ("link", 0o120777, "run.sh", b"run.sh"),
                ("plain", 0o644, None, b"plain")]
        with tempfile.NamedTemporaryFile(suffix=".zip") as f:
            f.write(data)
            f.flush()
            for threads in (1, 2):
                got = [(e.name, e.mode, e.link_target, e.read()) for e in zipsieve.entries(f.name, threads=threads)]
                self.assertEqual(got, want)
            with open(f.name, "rb") as raw:
                got = [(e.name, e.mode, e.link_target) for e in zipsieve.entries(raw.fileno())]
                self.assertEqual(got, [w[:3] for w in want])
        # A stream gives no modes: they are in the central directory, after the data.
        got = [(e.name, e.mode, e.link_target, e.read()) for e in zipsieve.entries(chunks(data, 100), threads=3)]
        self.assertEqual(got, [(n, 0, None, d) for n, _, _, d in want])

    def test_damage_and_recovery(self):
        data = bytearray(make_archive([("bad", TEXT, zipfile.ZIP_DEFLATED), ("good", b"good", zipfile.ZIP_STORED)]))
        data[14] ^= 1  # the CRC-32 of the first local header
        plain = [(e.name, e.outcome.result, e.outcome.reason) for e in zipsieve.entries(io.BytesIO(bytes(data)))]
        self.assertEqual(plain, [("bad", "damaged", "CRC-32 differs"), ("good", "intact", "")])
        a = zipsieve.Archive(io.BytesIO(bytes(data)), recover=True)
        got = [(e.name, e.read(), e.outcome.result) for e in a]
        self.assertEqual(got, [("bad", TEXT, "damaged"), ("good", b"good", "intact")])
        self.assertFalse(a.whole)
        cut = make_archive(MEMBERS)[:3000]
        last = list(zipsieve.entries(cut and io.BytesIO(cut), recover=True))[-1]
        self.assertEqual((last.outcome.result, last.outcome.reason), ("cut", "data cut short"))
        self.assertTrue(any("cut short" in m for m in last.outcome.messages))

    def test_errors(self):
        with self.assertRaises(zipsieve.Error) as c:
            list(zipsieve.entries("/nonexistent/a.zip"))
        self.assertIn("Cannot open the archive: No such file or directory", str(c.exception))

        def failing():
            yield make_archive(MEMBERS)[:100]
            raise RuntimeError("the network went away")
        with self.assertRaises(RuntimeError):
            for e in zipsieve.entries(failing()):
                e.read()
        walk = zipsieve.entries(io.BytesIO(make_archive(MEMBERS)))
        e = next(walk)
        self.assertEqual(len(e.read(5)), 5)
        walk.close()  # the archive given up with its generator
        with self.assertRaises(zipsieve.Error):
            e.read()

    def test_output_limit(self):
        got = list(zipsieve.entries(io.BytesIO(make_archive(MEMBERS)), max_output=1000))
        self.assertEqual(got[0].outcome.result, "cut")
        self.assertEqual(got[0].outcome.reason, "output limit reached")


if __name__ == "__main__":
    unittest.main()
