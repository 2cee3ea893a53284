// A catch-all behind the per-test checks of tool_test and cf_values_test:
// whatever a test uses, its process must end with no property-list value
// alive. ctest runs every test in a process of its own, so a leak is
// charged to the test that made it.
#include <gtest/gtest.h>

#include "platform/frameworks.h"

namespace {

class no_values_outlive_the_tests : public ::testing::Environment {
public:
    void TearDown() override {
        EXPECT_EQ(ovrik_cf_live_values(), 0) << "property-list values outlived the tests that made them";
    }
};

[[maybe_unused]] const ::testing::Environment *const registered =
    ::testing::AddGlobalTestEnvironment(new no_values_outlive_the_tests);

} // namespace
