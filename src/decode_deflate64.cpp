// decode_deflate64.cpp - not written yet.
#include "decoder.h"
std::unique_ptr<Decoder> makeDeflate64Decoder(const DecoderParams&) { return nullptr; }
