/*
 * Turns command-line arguments into the DNS dictionary to install, and judges whether a given
 * value has that same shape. Both directions use parse_canonical_ipv4 and SEARCH_ORDER, so what is
 * built from accepted addresses also passes validate_target_dns; a change to the keys or the
 * number of addresses must be made on both sides. On the way in, the UUID is normalized first,
 * then the addresses are checked, and only then is a CoreFoundation object made.
 */
#include "dns/target_dns.h"

#include <string.h>

#include "cli/exit_status.h"
#include "cli/messages.h"
#include "dns/ipv4_policy.h"
#include "platform/cf_ref.h"

namespace {

constexpr int SEARCH_ORDER = 5000;
constexpr const char ADDRESS_MESSAGE[] = "DNS addresses must be distinct canonical public IPv4 literals";

// The one dictionary the tool installs. None when a part cannot be made.
CFDictionaryRef create_target_dns(const char *first, const char *second) {
    int search_order = SEARCH_ORDER;
    auto addresses = cf_ref<CFMutableArrayRef>::adopt(
        CFArrayCreateMutable(kCFAllocatorDefault, second ? 2 : 1, &kCFTypeArrayCallBacks));
    auto target = cf_ref<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    auto first_string = cf_ref<CFStringRef>::adopt(CFStringCreateWithCString(kCFAllocatorDefault, first, kCFStringEncodingUTF8));
    auto number = cf_ref<CFNumberRef>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &search_order));
    if (!addresses || !target || !first_string || !number)
        return nullptr;
    // The type callbacks make the array and the dictionary retain what they are given, so the
    // local owners can drop their own references on return. Only the dictionary's reference is
    // handed out, by release().
    CFArrayAppendValue(addresses.get(), first_string.get());
    if (second) {
        auto second_string = cf_ref<CFStringRef>::adopt(CFStringCreateWithCString(kCFAllocatorDefault, second, kCFStringEncodingUTF8));
        if (!second_string)
            return nullptr;
        CFArrayAppendValue(addresses.get(), second_string.get());
    }
    CFDictionarySetValue(target.get(), CFSTR("ServerAddresses"), addresses.get());
    CFDictionarySetValue(target.get(), CFSTR("SearchOrder"), number.get());
    return target.release();
}

bool is_kind(CFTypeRef value, CFTypeID kind) { return value != nullptr && CFGetTypeID(value) == kind; }

// An address entry as the installer would have written it.
bool is_acceptable_address(CFTypeRef value, char (&text)[16]) {
    struct in_addr address;
    return is_kind(value, CFStringGetTypeID()) &&
           CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingUTF8) &&
           parse_canonical_ipv4(text, &address);
}

} // namespace

bool target_addresses_are_acceptable(const char *first, const char *second) {
    struct in_addr address;
    if (!parse_canonical_ipv4(first, &address))
        return false;
    // Comparing the texts is enough to tell servers apart, because each address has just one
    // canonical spelling.
    return second == nullptr || (parse_canonical_ipv4(second, &address) && strcmp(first, second) != 0);
}

int validate_dns_arguments(int argc, char **argv, char (&canonical_id)[SERVICE_ID_SIZE], CFDictionaryRef *target) {
    *target = nullptr;
    if (argc != 4 && argc != 5) {
        print_usage();
        return EX_USAGE;
    }
    if (!normalize_service_id(argv[2], canonical_id)) {
        report_message("invalid network service UUID");
        return EX_DATAERR;
    }
    const char *first = argv[3];
    const char *second = (argc == 5 && argv[4][0] != '\0') ? argv[4] : nullptr;
    if (!target_addresses_are_acceptable(first, second) || (*target = create_target_dns(first, second)) == nullptr) {
        report_message(ADDRESS_MESSAGE);
        return EX_DATAERR;
    }
    return EX_OK;
}

bool validate_target_dns(CFTypeRef value) {
    if (!is_kind(value, CFDictionaryGetTypeID()))
        return false;
    CFDictionaryRef dictionary = static_cast<CFDictionaryRef>(value);
    // Exactly two entries, together with finding both keys below, proves that there is no third
    // key.
    if (CFDictionaryGetCount(dictionary) != 2)
        return false;
    CFTypeRef addresses = CFDictionaryGetValue(dictionary, CFSTR("ServerAddresses"));
    if (!is_kind(addresses, CFArrayGetTypeID()))
        return false;
    CFTypeRef search_order = CFDictionaryGetValue(dictionary, CFSTR("SearchOrder"));
    int order = 0;
    if (!is_kind(search_order, CFNumberGetTypeID()) ||
        !CFNumberGetValue(static_cast<CFNumberRef>(search_order), kCFNumberIntType, &order) || order != SEARCH_ORDER)
        return false;

    CFArrayRef array = static_cast<CFArrayRef>(addresses);
    CFIndex count = CFArrayGetCount(array);
    // This bound also keeps the loop inside the two rows of texts.
    if (count < 1 || count > 2)
        return false;
    char texts[2][16];
    for (CFIndex index = 0; index < count; ++index)
        if (!is_acceptable_address(CFArrayGetValueAtIndex(array, index), texts[index]))
            return false;
    // With one address texts[1] is never written, so the count has to be tested before the
    // comparison.
    return count == 1 || strcmp(texts[0], texts[1]) != 0;
}
