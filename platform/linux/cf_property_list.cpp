// Serialising and parsing whole property lists: the two documented calls,
// which choose a format and hand over to its writer or reader.
#include "platform/linux/cf_object.h"

#include <errno.h>

extern "C" {

// No error object is ever made: *error is set to none, and the result
// alone tells failure. Only options 0 is understood.
CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef property_list, CFPropertyListFormat format,
                                   CFOptionFlags options, CFErrorRef *error) {
    if (error)
        *error = nullptr;
    if (!property_list || options != 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (format == kCFPropertyListBinaryFormat_v1_0)
        return cf_bplist_write(property_list);
    if (format == kCFPropertyListXMLFormat_v1_0)
        return cf_xml_plist_write(property_list);
    errno = EINVAL;
    return nullptr;
}

// Reads the binary format only; anything else, XML included, gives none.
// The values are immutable; mutable results are not offered. No error
// object is ever made: *error is set to none.
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags options,
                                               CFPropertyListFormat *format, CFErrorRef *error) {
    if (error)
        *error = nullptr;
    const cf_data *bytes = cf_as_data(data);
    if (!bytes || options != kCFPropertyListImmutable) {
        errno = EINVAL;
        return nullptr;
    }
    CFPropertyListRef result = cf_bplist_read(cf_data_bytes(bytes), bytes->length);
    if (result && format)
        *format = kCFPropertyListBinaryFormat_v1_0;
    return result;
}

} // extern "C"
