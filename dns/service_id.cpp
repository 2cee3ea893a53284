/*
 * Brings a UUID text to one spelling in a single pass, so that IDs differing only in letter case
 * come out byte for byte the same.
 */
#include "dns/service_id.h"

#include <string.h>

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

char to_upper_hex(char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

bool normalize_service_id(const char *text, char (&canonical)[SERVICE_ID_SIZE]) {
    static constexpr size_t hyphens[] = {8, 13, 18, 23};
    if (text == nullptr || strlen(text) != SERVICE_ID_SIZE - 1)
        return false;
    size_t next_hyphen = 0;
    for (size_t position = 0; position < SERVICE_ID_SIZE - 1; ++position) {
        char c = text[position];
        // The bound is tested first: once the hyphen at 23 is passed, next_hyphen is 4 and
        // hyphens[4] would lie outside the table.
        if (next_hyphen < 4 && position == hyphens[next_hyphen]) {
            if (c != '-')
                return false;
            canonical[position] = '-';
            ++next_hyphen;
        } else {
            if (!is_hex_digit(c))
                return false;
            canonical[position] = to_upper_hex(c);
        }
    }
    canonical[SERVICE_ID_SIZE - 1] = '\0';
    return true;
}
