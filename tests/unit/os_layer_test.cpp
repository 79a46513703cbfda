#include <gtest/gtest.h>
#include "platform/os_services.h"
TEST(Placeholder, Builds) { HEV h = 0; EXPECT_EQ(DosCreateEventSem(nullptr, &h, 0, false), NO_ERROR); }
