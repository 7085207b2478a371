// test_decode_zstd.cpp - not written yet.
