// decode_bzip2.cpp - not written yet.
#include "decoder.h"
std::unique_ptr<Decoder> makeBzip2Decoder(const DecoderParams&) { return nullptr; }
