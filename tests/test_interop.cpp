// Archives written by other tools, extracted byte-exact.
#include "e2e.h"

namespace zt {
namespace {

TEST(Interop, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace zt
