#include "support.h"
using namespace vt;
TEST_F(StoreTest, Smoke) {
    EXPECT_EQ(slurp(root_ / "config.json"), "{\"title\":\"Fernwick\",\"allow_registrations\":true}");
}
