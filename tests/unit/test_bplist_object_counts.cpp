// The reader keeps its per-object tables on the stack for small documents
// and on the heap for larger ones; documents on either side of the switch
// must read back whole (and, under AddressSanitizer, within their tables).
#include <string>

#include "cf_test_values.h"

namespace {

class BplistObjectCounts : public cf_values_test {};

// An array of `count` distinct strings: count + 1 objects.
pl array_of_strings(int count) {
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (int i = 0; i < count; i++)
        CFArrayAppendValue(array, str(("address-" + std::to_string(i)).c_str()).get());
    return pl::adopt(array);
}

TEST_F(BplistObjectCounts, DocumentsOnBothSidesOfTheStackTablesReadBack) {
    for (int objects = 1; objects <= 40; objects++) {
        SCOPED_TRACE(std::to_string(objects) + " objects");
        pl value = array_of_strings(objects - 1);
        std::string document = to_bplist(value);
        ASSERT_EQ(static_cast<uint8_t>(document[document.size() - 32 + 15]), objects) << "object count in the trailer";
        pl back = from_bplist(document);
        ASSERT_TRUE(back);
        EXPECT_TRUE(CFEqual(back.get(), value.get()));
    }
}

} // namespace
