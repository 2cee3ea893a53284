// Builders and checks for the tests of the property-list values and their
// serialisation.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

#include "platform/frameworks.h"

// One owned reference to any value, copyable (a copy retains), so that
// tables of cases can hold values.
class pl {
public:
    pl() = default;
    static pl adopt(CFTypeRef value) {
        pl owner;
        owner.value_ = value;
        return owner;
    }
    pl(const pl &other) : value_(other.value_ ? CFRetain(other.value_) : nullptr) {}
    pl &operator=(pl other) {
        std::swap(value_, other.value_);
        return *this;
    }
    ~pl() {
        if (value_)
            CFRelease(value_);
    }
    CFTypeRef get() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

private:
    CFTypeRef value_ = nullptr;
};

pl str(const char *text);
pl i32(int32_t value);
pl i64(int64_t value);
pl real(double value);
pl boolean(bool value);
pl bytes_value(const std::string &bytes);
pl date(double absolute_time);
pl arr(std::initializer_list<pl> items);
pl dict(std::initializer_list<std::pair<const char *, pl>> entries);
// Arrays nested `depth` deep around an empty array (depth 1 is []).
pl nested_arrays(int depth);

// Our binary serialisation of `value`, or "" when it was refused.
std::string to_bplist(const pl &value);
std::string to_xml(const pl &value);
// Our parse of `bytes`; none when refused.
pl from_bplist(const std::string &bytes);

// `value` as `size` bytes, most significant first.
std::string big_endian(uint64_t value, unsigned size);
// Bytes from hexadecimal text; spaces are ignored.
std::string unhex(const char *text);

// A bplist00 document of the given objects (each its encoded bytes), with
// offsets and trailer computed; the fields can then be damaged on purpose.
struct bplist_layout {
    std::vector<std::string> objects;
    unsigned offset_size = 1;
    unsigned ref_size = 1;
    uint64_t top = 0;
    // When set, replace the computed field in the trailer.
    bool override_count = false;
    uint64_t count = 0;
    bool override_table_offset = false;
    uint64_t table_offset = 0;
    // Offsets to write instead of the computed ones, by index.
    std::vector<std::pair<size_t, uint64_t>> forced_offsets;
    // When not empty, the whole offset table (its size is the object count),
    // for documents whose indices do not map one to one onto objects.
    std::vector<uint64_t> offset_table;
};
std::string assemble_bplist(const bplist_layout &layout);
// A document holding the given objects with every default.
std::string bplist_of(std::initializer_list<const char *> objects_hex);

// Fails the test when the live-value count differs from when it started.
class cf_values_test : public ::testing::Test {
protected:
    void SetUp() override { live_before = ovrik_cf_live_values(); }
    void TearDown() override {
        EXPECT_EQ(ovrik_cf_live_values(), live_before) << "property-list values leaked or freed twice";
    }
    CFIndex live_before = 0;
};
