// Whether a value came back whole through a write and a read. CFEqual
// decides, except for one kind of leaf: a date holding NaN, which CFEqual
// (like CoreFoundation's) finds equal to no other date, not even one holding
// the same NaN. A round trip must keep such a date bit for bit, so two of
// them match when their bits do.
#pragma once

#include <math.h>

#include <bit>
#include <cstdint>

#include <set>
#include <utility>
#include <vector>

#include "platform/frameworks.h"

namespace round_trip_detail {

// Pairs already found equal, so that values sharing objects compare in
// time linear in their objects rather than in their expanded size.
using known_pairs = std::set<std::pair<CFTypeRef, CFTypeRef>>;

inline bool equal(CFTypeRef a, CFTypeRef b, known_pairs &known) {
    if (CFGetTypeID(a) != CFGetTypeID(b))
        return false;
    CFTypeID kind = CFGetTypeID(a);
    if (kind == CFDateGetTypeID()) {
        double x = CFDateGetAbsoluteTime(static_cast<CFDateRef>(a));
        double y = CFDateGetAbsoluteTime(static_cast<CFDateRef>(b));
        return CFEqual(a, b) || (isnan(x) && std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y));
    }
    if (kind != CFArrayGetTypeID() && kind != CFDictionaryGetTypeID())
        return CFEqual(a, b);
    if (known.count({a, b}))
        return true;
    bool same;
    if (kind == CFArrayGetTypeID()) {
        CFArrayRef x = static_cast<CFArrayRef>(a), y = static_cast<CFArrayRef>(b);
        same = CFArrayGetCount(x) == CFArrayGetCount(y);
        for (CFIndex i = 0; same && i < CFArrayGetCount(x); i++)
            same = equal(CFArrayGetValueAtIndex(x, i), CFArrayGetValueAtIndex(y, i), known);
    } else {
        CFDictionaryRef x = static_cast<CFDictionaryRef>(a), y = static_cast<CFDictionaryRef>(b);
        same = CFDictionaryGetCount(x) == CFDictionaryGetCount(y);
        std::vector<const void *> keys(same ? CFDictionaryGetCount(x) : 0), values(keys.size());
        if (same)
            CFDictionaryGetKeysAndValues(x, keys.data(), values.data());
        for (size_t i = 0; same && i < keys.size(); i++) {
            const void *other = CFDictionaryGetValue(y, keys[i]);
            same = other && equal(values[i], other, known);
        }
    }
    if (same)
        known.insert({a, b});
    return same;
}

} // namespace round_trip_detail

// True when `after` (the value read back) equals `before` as CFEqual does,
// with a date holding NaN matching one that holds the same bits. Both may be
// none.
inline bool same_after_round_trip(CFTypeRef before, CFTypeRef after) {
    if (!before || !after)
        return before == after;
    if (CFEqual(before, after))
        return true;
    round_trip_detail::known_pairs known;
    return round_trip_detail::equal(before, after, known);
}
