// test_decode_lzma.cpp - not written yet.
