// Every allocation the property-list code makes may fail: the operation
// must then give none (or leave its container unchanged), without a crash
// and without leaking what it had made so far. Each case runs once per
// allocation it makes, with that one allocation failing.
//
// The failures are injected by replacing malloc, calloc and realloc in this
// binary; only the operation under test ever sees one. Sanitizer builds
// keep their own allocator, so there the sweep is skipped.
#include <stdio.h>
#include <errno.h>
#include <math.h>

#include <functional>
#include <string>

#include "cf_test_values.h"

#if defined(__SANITIZE_ADDRESS__)
#define OVRIK_CAN_FAIL_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OVRIK_CAN_FAIL_ALLOCATIONS 0
#endif
#endif
#ifndef OVRIK_CAN_FAIL_ALLOCATIONS
#define OVRIK_CAN_FAIL_ALLOCATIONS 1
#endif

namespace {

// Allocations seen since arming, and which one fails (0: none).
long allocations_seen = 0;
long failing_allocation = 0;
bool armed = false;

} // namespace

#if OVRIK_CAN_FAIL_ALLOCATIONS
static bool this_allocation_fails() {
    if (!armed)
        return false;
    return ++allocations_seen == failing_allocation;
}

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);

void *malloc(size_t size) { return this_allocation_fails() ? nullptr : __libc_malloc(size); }
void *calloc(size_t count, size_t size) { return this_allocation_fails() ? nullptr : __libc_calloc(count, size); }
void *realloc(void *block, size_t size) { return this_allocation_fails() ? nullptr : __libc_realloc(block, size); }
}
#endif

namespace {

class CfAllocationFailures : public cf_values_test {
protected:
    void SetUp() override {
        if (!OVRIK_CAN_FAIL_ALLOCATIONS)
            GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
        cf_values_test::SetUp();
    }

    // Runs `operation` with its 1st, 2nd, ... allocation failing, until a
    // run makes no more allocations than the one that fails. `operation`
    // returns a value (none allowed) that `check` judges, told whether an
    // allocation failed; then it is released, and the live-value count must
    // be back where it was.
    void sweep(const char *name, const std::function<CFTypeRef()> &operation,
               const std::function<void(CFTypeRef, bool)> &check) {
        for (long failing = 1;; failing++) {
            SCOPED_TRACE(std::string(name) + ", allocation " + std::to_string(failing) + " fails");
            CFIndex live = ovrik_cf_live_values();
            allocations_seen = 0;
            failing_allocation = failing;
            armed = true;
            CFTypeRef result = operation();
            armed = false;
            check(result, allocations_seen >= failing);
            if (result)
                CFRelease(result);
            ASSERT_EQ(ovrik_cf_live_values(), live);
            if (allocations_seen < failing) {
                EXPECT_GT(failing, 1) << "no allocation seen: failures are not being injected";
                break;
            }
        }
    }
};

pl sample() {
    CFMutableDictionaryRef many = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    for (int i = 0; i < 20; i++) {
        char name[16];
        snprintf(name, sizeof name, "k%d", i);
        CFDictionarySetValue(many, str(name).get(), i32(i).get());
    }
    return dict({{"ServerAddresses", arr({str("1.1.1.1"), str("9.9.9.9")})},
                 {"SearchOrder", i32(5000)},
                 {"Unicode", str("caf\xc3\xa9 \xf0\x9f\x8e\x89")},
                 {"Blob", bytes_value("\x01\x02")},
                 {"When", date(1.5)},
                 {"Real", real(0.25)},
                 {"Many", pl::adopt(many)}});
}

TEST_F(CfAllocationFailures, ParsingGivesNoneOrTheWholeValue) {
    pl expected = sample();
    pl data = bytes_value(to_bplist(expected));
    ASSERT_TRUE(data);
    sweep("parse",
          [&] {
              return CFPropertyListCreateWithData(kCFAllocatorDefault, static_cast<CFDataRef>(data.get()),
                                                  kCFPropertyListImmutable, nullptr, nullptr);
          },
          [&](CFTypeRef result, bool failed) {
              EXPECT_EQ(result == nullptr, failed);
              if (!result) {
                  EXPECT_EQ(errno, ENOMEM);
              } else {
                  EXPECT_TRUE(CFEqual(result, expected.get()));
              }
          });
}

TEST_F(CfAllocationFailures, SerialisingGivesNoneOrTheWholeDocument) {
    pl value = sample();
    for (CFPropertyListFormat format : {kCFPropertyListBinaryFormat_v1_0, kCFPropertyListXMLFormat_v1_0}) {
        armed = false;
        std::string complete = format == kCFPropertyListBinaryFormat_v1_0 ? to_bplist(value) : to_xml(value);
        sweep("serialise",
              [&] { return CFPropertyListCreateData(kCFAllocatorDefault, value.get(), format, 0, nullptr); },
              [&](CFTypeRef result, bool failed) {
                  EXPECT_EQ(result == nullptr, failed);
                  if (result) {
                      CFDataRef data = static_cast<CFDataRef>(result);
                      EXPECT_EQ(std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(data)),
                                            CFDataGetLength(data)),
                                complete);
                  }
              });
    }
}

TEST_F(CfAllocationFailures, BuildingAndComparingValues) {
    pl service = str("6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8");
    pl format = str("Setup:/Network/Service/%@/DNS");
    sweep("format",
          [&] {
              return CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, static_cast<CFStringRef>(format.get()),
                                              service.get());
          },
          [](CFTypeRef result, bool failed) { EXPECT_EQ(result == nullptr, failed); });
    // A dictionary that fails to grow keeps what it had and leaks nothing.
    pl key = str("new key");
    pl value = i32(1);
    sweep("set value",
          [&] {
              CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
                  kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
              if (!dictionary)
                  return static_cast<CFTypeRef>(nullptr);
              for (int i = 0; i < 12; i++) {
                  char name[16];
                  snprintf(name, sizeof name, "k%d", i);
                  CFDictionarySetValue(dictionary, str(name).get(), value.get());
              }
              CFDictionarySetValue(dictionary, key.get(), value.get());
              return static_cast<CFTypeRef>(dictionary);
          },
          [&](CFTypeRef result, bool) {
              if (result) {
                  EXPECT_LE(CFDictionaryGetCount(static_cast<CFDictionaryRef>(result)), 13);
              }
          });
    // Two copies of a document that shares each object twice per level,
    // large enough for equality to remember the pairs it has compared.
    std::string shared;
    {
        bplist_layout layout;
        for (int i = 0; i < 30; i++)
            layout.objects.push_back(unhex("a2") + big_endian(i + 1, 1) + big_endian(i + 1, 1));
        layout.objects.push_back(unhex("51 78"));
        shared = assemble_bplist(layout);
    }
    pl a = from_bplist(shared), b = from_bplist(shared);
    ASSERT_TRUE(a && b);
    // Out of memory, equality may give up and say "unequal", but promptly.
    sweep("equal", [&] { return CFEqual(a.get(), b.get()) ? kCFBooleanTrue : kCFBooleanFalse; },
          [](CFTypeRef result, bool failed) {
              if (!failed) {
                  EXPECT_EQ(result, kCFBooleanTrue);
              }
          });
}

} // namespace
