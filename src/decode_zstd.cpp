// decode_zstd.cpp - not written yet.
#include "decoder.h"
std::unique_ptr<Decoder> makeZstdDecoder(const DecoderParams&) { return nullptr; }
