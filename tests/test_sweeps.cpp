// Placeholder until the hostile-input work lands here.
#include <gtest/gtest.h>
