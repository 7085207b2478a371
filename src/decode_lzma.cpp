// decode_lzma.cpp - not written yet.
#include "decoder.h"
std::unique_ptr<Decoder> makeLzmaDecoder(const DecoderParams&) { return nullptr; }
std::unique_ptr<Decoder> makeXzDecoder(const DecoderParams&) { return nullptr; }
