// Check mode: the first entry's header, first chunk and descriptor, through extraction's
// own readers and writers.
#include "e2e.h"

namespace zt {
namespace {

void expectCheck(const Case& c) { expectCase(c, "h"); }

TEST(Check, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace zt
