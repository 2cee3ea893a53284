// Property-list values for builds without Apple's CoreFoundation.
//
// Written from the documented behaviour of the CoreFoundation calls the tool
// uses: the same names, argument order and ownership rules (Create/Copy give a
// reference the caller releases once, Get lends), so that the tool's sources
// build unchanged against either. Only the subset the tool, its tests and its
// helper programs use is offered.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef uint32_t CFStringEncoding;
typedef double CFTimeInterval;
typedef uint16_t UniChar;
typedef struct {
    CFIndex location;
    CFIndex length;
} CFRange;
static inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
    CFRange range = {location, length};
    return range;
}
typedef CFTimeInterval CFAbsoluteTime;

typedef const void *CFTypeRef;
typedef CFTypeRef CFPropertyListRef;
typedef const struct ovrik_cf_allocator *CFAllocatorRef;
typedef const struct ovrik_cf_object *CFStringRef;
typedef const struct ovrik_cf_object *CFDictionaryRef;
typedef struct ovrik_cf_object *CFMutableDictionaryRef;
typedef const struct ovrik_cf_object *CFArrayRef;
typedef struct ovrik_cf_object *CFMutableArrayRef;
typedef const struct ovrik_cf_object *CFNumberRef;
typedef const struct ovrik_cf_object *CFBooleanRef;
typedef const struct ovrik_cf_object *CFDataRef;
typedef const struct ovrik_cf_object *CFDateRef;
typedef struct ovrik_cf_object *CFErrorRef;

#define kCFAllocatorDefault ((CFAllocatorRef)0)

// Callback records exist so that calls keep their documented shape; the only
// behaviour offered is the standard one (retain on insert, release on removal,
// CFEqual to compare keys).
typedef struct { CFIndex version; } CFDictionaryKeyCallBacks;
typedef struct { CFIndex version; } CFDictionaryValueCallBacks;
typedef struct { CFIndex version; } CFArrayCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

enum { kCFStringEncodingUTF8 = 0x08000100 };

typedef CFIndex CFNumberType;
enum {
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type = 2,
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5,
    kCFNumberFloat64Type = 6,
    kCFNumberIntType = 9,
    kCFNumberLongLongType = 11,
    kCFNumberDoubleType = 13,
};

typedef CFIndex CFPropertyListFormat;
enum {
    kCFPropertyListXMLFormat_v1_0 = 100,
    kCFPropertyListBinaryFormat_v1_0 = 200,
};
enum { kCFPropertyListImmutable = 0 };

// Reference counting. CFRelease must never be given none.
CFTypeRef CFRetain(CFTypeRef value);
void CFRelease(CFTypeRef value);
CFIndex CFGetRetainCount(CFTypeRef value);
CFTypeID CFGetTypeID(CFTypeRef value);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

CFTypeID CFDictionaryGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);
CFTypeID CFStringGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFBooleanGetTypeID(void);
CFTypeID CFDataGetTypeID(void);
CFTypeID CFDateGetTypeID(void);

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks *key_callbacks,
                                                 const CFDictionaryValueCallBacks *value_callbacks);
CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef allocator, CFDictionaryRef dictionary);
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void *key, const void *value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void *key);
const void *CFDictionaryGetValue(CFDictionaryRef dictionary, const void *key);
CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary);
// Fills keys[i] and values[i] (either may be none) in the dictionary's own
// order; both borrowed.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void **keys, const void **values);

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks *callbacks);
void CFArrayAppendValue(CFMutableArrayRef array, const void *value);
CFIndex CFArrayGetCount(CFArrayRef array);
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char *text, CFStringEncoding encoding);
// Only "%@" (a string argument) and "%%" are understood.
CFStringRef CFStringCreateWithFormat(CFAllocatorRef allocator, CFDictionaryRef format_options,
                                     CFStringRef format, ...);
Boolean CFStringGetCString(CFStringRef string, char *buffer, CFIndex buffer_size, CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef string);
// Copies the UTF-16 code units in RANGE, which must lie within the string,
// into BUFFER: every unit, U+0000 included.
void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar *buffer);
// The UTF-8 bytes of a string; borrowed, valid while the string lives. Not a
// CoreFoundation call: serialisers and inspectors off Apple use it.
const char *ovrik_cf_string_utf8(CFStringRef string, size_t *length);

CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void *value);
// True only when the value converts to the asked type without loss.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void *value);
CFNumberType CFNumberGetType(CFNumberRef number);
Boolean CFNumberIsFloatType(CFNumberRef number);

// The two shared booleans: told apart by identity, never freed.
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean);

CFDataRef CFDataCreate(CFAllocatorRef allocator, const uint8_t *bytes, CFIndex length);
const uint8_t *CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);

CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date);

CFDataRef CFPropertyListCreateData(CFAllocatorRef allocator, CFPropertyListRef property_list,
                                   CFPropertyListFormat format, CFOptionFlags options, CFErrorRef *error);
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef allocator, CFDataRef data, CFOptionFlags options,
                                               CFPropertyListFormat *format, CFErrorRef *error);

// A string that lives as long as the process; CFRetain/CFRelease on it do
// nothing. Backs CFSTR.
CFStringRef ovrik_cf_constant_string(const char *text);
#define CFSTR(text) ovrik_cf_constant_string("" text "")

// Values created and not yet freed, shared booleans and constant strings
// excluded. Tests compare it before and after a call to prove that every
// reference the call made was released exactly once.
CFIndex ovrik_cf_live_values(void);

#ifdef __cplusplus
}
#endif
