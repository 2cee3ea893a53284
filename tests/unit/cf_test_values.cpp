// Builders and checks for the property-list value tests.
#include "cf_test_values.h"

#include <stdlib.h>

#include "fuzz/bplist_trailer_check.h"

// adopt stores the pointer without retaining it, so the reference returned by the Create call
// passes to the pl, whose destructor releases it once. The other builders below hand over their
// results the same way.
pl str(const char *text) { return pl::adopt(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8)); }

pl i32(int32_t value) { return pl::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value)); }

pl i64(int64_t value) { return pl::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value)); }

pl real(double value) { return pl::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &value)); }

// No retain is taken here, although the pl will release the value later; this relies on the shared
// boolean constants not being reference counted.
pl boolean(bool value) { return pl::adopt(value ? kCFBooleanTrue : kCFBooleanFalse); }

pl bytes_value(const std::string &bytes) {
    return pl::adopt(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const uint8_t *>(bytes.data()),
                                  static_cast<CFIndex>(bytes.size())));
}

pl date(double absolute_time) { return pl::adopt(CFDateCreate(kCFAllocatorDefault, absolute_time)); }

// The array's callbacks retain each item as it is appended, so the items in the list may die when
// the caller's expression ends.
pl arr(std::initializer_list<pl> items) {
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (const pl &item : items)
        CFArrayAppendValue(array, item.get());
    return pl::adopt(array);
}

pl dict(std::initializer_list<std::pair<const char *, pl>> entries) {
    CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The temporary made by str(key) is released at the end of the statement, by which time the
    // dictionary has retained it. With a duplicate key the later entry wins, because
    // CFDictionarySetValue replaces.
    for (const auto &[key, value] : entries)
        CFDictionarySetValue(dictionary, str(key).get(), value.get());
    return pl::adopt(dictionary);
}

// Wraps from the inside out: depth 3 runs the loop twice and gives [[[]]]. A depth of 0 or less
// still gives [].
pl nested_arrays(int depth) {
    pl inner = arr({});
    for (int level = 1; level < depth; level++)
        inner = arr({inner});
    return inner;
}

namespace {

std::string serialise(const pl &value, CFPropertyListFormat format) {
    // A non-null start value makes the check below prove that the call itself set the error to
    // null, on refusal as well as on success. It is never dereferenced.
    CFErrorRef error = reinterpret_cast<CFErrorRef>(1);
    CFDataRef data = CFPropertyListCreateData(kCFAllocatorDefault, value.get(), format, 0, &error);
    EXPECT_EQ(error, nullptr);
    if (!data)
        return "";
    // The length is passed because binary documents contain zero bytes, and the copy is made
    // before the data is released.
    std::string bytes(reinterpret_cast<const char *>(CFDataGetBytePtr(data)), CFDataGetLength(data));
    CFRelease(data);
    return bytes;
}

} // namespace

// Keeps only the low bytes: 0x0102 gives 01 02 in size 2 but just 02 in size 1. The size must not
// exceed 8, or the shift would reach the width of the value.
std::string big_endian(uint64_t value, unsigned size) {
    std::string out;
    for (unsigned i = 0; i < size; i++)
        out.push_back(static_cast<char>(value >> (8 * (size - 1 - i))));
    return out;
}

// Every document written through this helper is held to the layout rule of
// the platform's reader, stated apart from our reader's own checks, so that
// a fault shared by our writer and reader still shows.
std::string to_bplist(const pl &value) {
    std::string document = serialise(value, kCFPropertyListBinaryFormat_v1_0);
    // An empty string stands for a refusal, so there is no trailer to check.
    if (!document.empty()) {
        EXPECT_STREQ(bplist_trailer_fault(reinterpret_cast<const uint8_t *>(document.data()), document.size()), nullptr)
            << document.size() << "-byte document";
    }
    return document;
}

std::string to_xml(const pl &value) { return serialise(value, kCFPropertyListXMLFormat_v1_0); }

pl from_bplist(const std::string &bytes) {
    pl data = bytes_value(bytes);
    CFErrorRef error = reinterpret_cast<CFErrorRef>(1);
    // The format argument is null, so the format that the reader detected is not checked here. A
    // refusal yields an empty pl.
    CFPropertyListRef value =
        CFPropertyListCreateWithData(kCFAllocatorDefault, static_cast<CFDataRef>(data.get()),
                                     kCFPropertyListImmutable, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    return pl::adopt(value);
}

std::string unhex(const char *text) {
    std::string out;
    std::string digits;
    for (const char *p = text; *p; p++)
        if (*p != ' ')
            digits.push_back(*p);
    // Digits pair up across spaces, so "5 1 61" gives 51 61; an odd last digit is dropped.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

std::string assemble_bplist(const bplist_layout &layout) {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const std::string &object : layout.objects) {
        // Offsets count from the start of the document, so the first object is at 8, after the
        // header; if it is two bytes long, the next is at 10.
        offsets.push_back(out.size());
        out += object;
    }
    if (!layout.offset_table.empty())
        offsets = layout.offset_table;
    // Applied after any replacement table, so the indices refer to the table actually written;
    // at() throws for an index beyond it.
    for (const auto &[index, offset] : layout.forced_offsets)
        offsets.at(index) = offset;
    // Must be taken before the table is appended, while the size still marks the end of the
    // objects.
    uint64_t table_offset = out.size();
    for (uint64_t offset : offsets)
        out += big_endian(offset, layout.offset_size);
    // The trailer is 32 bytes: six zeros, two size bytes and three 8-byte numbers.
    out += std::string(6, '\0');
    out.push_back(static_cast<char>(layout.offset_size));
    out.push_back(static_cast<char>(layout.ref_size));
    out += big_endian(layout.override_count ? layout.count : offsets.size(), 8);
    out += big_endian(layout.top, 8);
    out += big_endian(layout.override_table_offset ? layout.table_offset : table_offset, 8);
    return out;
}

// List order sets the object indices, and the default top of 0 makes the first object the root.
std::string bplist_of(std::initializer_list<const char *> objects_hex) {
    bplist_layout layout;
    for (const char *object : objects_hex)
        layout.objects.push_back(unhex(object));
    return assemble_bplist(layout);
}
