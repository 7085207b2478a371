#!/usr/bin/env bash
# The examples read a damaged archive from a pipe and print each entry's name, size and line
# count, the damaged one named: the C++ program, and the Python script (when the shared
# library is given, which a sanitizer build leaves out).
# Usage: examples_test.sh LINECOUNT SOURCE_DIR [LIBZIPSIEVE_SO]
set -euo pipefail
linecount=$1
src=$2
lib=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 - "$scratch/damaged.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("one.txt", "a\nb\nc\n")
    z.writestr("two.txt", "".join("line %d\n" % i for i in range(5000)), zipfile.ZIP_DEFLATED)
    z.writestr("three.txt", "x\ny\n", zipfile.ZIP_DEFLATED)
data = bytearray(open(sys.argv[1], "rb").read())
at = data.index(b"two.txt") + len("two.txt") + 40
data[at] ^= 0xFF
open(sys.argv[1], "wb").write(data)
PY
status=0
got=$(cat "$scratch/damaged.zip" | "$linecount") || status=$?
want=$'one.txt\t6 bytes\t3 lines\ntwo.txt\t'
[[ "$got" == "$want"* && "$got" == *$'damaged: '* && "$got" == *$'three.txt\t4 bytes\t2 lines' && $status == 1 ]] ||
  { echo "FAIL: the C++ example gave (status $status):"; echo "$got"; exit 1; }
echo "ok: C++"
if [[ -n "$lib" ]]; then
  status=0
  py=$(cat "$scratch/damaged.zip" | PYTHONPATH="$src/python" ZIPSIEVE_LIBRARY="$lib" python3 "$src/examples/linecount.py") || status=$?
  [[ "$py" == "$got" && $status == 1 ]] || { echo "FAIL: the Python example gave (status $status):"; echo "$py"; exit 1; }
  echo "ok: Python"
fi
