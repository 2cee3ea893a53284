/*
 * Checks normalize_service_id with one table of accepted identifiers and one of refused inputs.
 * Accepted text has 36 characters with hyphens in the usual 8-4-4-4-12 places, and its hex digits
 * come back in upper case. Refused input includes null, wrong lengths, misplaced hyphens and
 * foreign characters.
 */
#include <string.h>

#include <gtest/gtest.h>

#include "dns/service_id.h"

namespace {

TEST(ServiceId, CanonicalisesValidIdentifiers) {
    struct row {
        const char *input;
        const char *canonical;
    } rows[] = {
        {"6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8", "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8"},
        {"6f1a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8", "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8"},
        {"6f1A2b3C-4d5E-6F70-8192-a3B4c5D6e7F8", "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8"},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
    };
    for (const row &r : rows) {
        // SERVICE_ID_SIZE has to leave room for 36 characters and the terminating null that
        // EXPECT_STREQ relies on.
        char canonical[SERVICE_ID_SIZE];
        // Ends the test on a refusal, because the uninitialised buffer might then be compared.
        ASSERT_TRUE(normalize_service_id(r.input, canonical)) << r.input;
        EXPECT_STREQ(canonical, r.canonical);
    }
}

TEST(ServiceId, RefusesEverythingElse) {
    const char *rows[] = {
        nullptr,
        "",
        "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F",     // 35
        "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F80",   // 37
        "{6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7}",    // braces
        "6F1A2B3C4D5E6F708192A3B4C5D6E7F8",        // no hyphens
        "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7G8",    // G
        "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7-8",    // hyphen at a digit position
        "6F1A2B3CA4D5E-6F70-8192-A3B4C5D6E7F8",    // digit where a hyphen belongs
        "6F1A2B3-C4D5E-6F70-8192-A3B4C5D6E7F8",    // hyphen one position early
        "6F1A2B3C-4D5E-6F70-8192 A3B4C5D6E7F8",    // space
        "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7\xC3\xA9", // non-ASCII, 36 bytes
    };
    for (const char *input : rows) {
        char canonical[SERVICE_ID_SIZE];
        // The null row needs a substitute text, as a null pointer cannot be printed as a string.
        EXPECT_FALSE(normalize_service_id(input, canonical)) << (input ? input : "(none)");
    }
}

} // namespace
