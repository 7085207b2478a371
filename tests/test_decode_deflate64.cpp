// test_decode_deflate64.cpp - not written yet.
