// test_decode_bzip2.cpp - not written yet.
