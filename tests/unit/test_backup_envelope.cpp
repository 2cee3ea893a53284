// Building the backup's envelope and holding a stored one to exactly that
// shape.
#include <string.h>

#include "storage/backup_envelope.h"
#include "tool_test.h"

namespace {

// The accepted form is 36 characters with upper-case digits; the malformed ids in the table below
// each depart from this value in one respect.
constexpr char SERVICE[SERVICE_ID_SIZE] = "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8";

class BackupEnvelope : public tool_test {
protected:
    // The target has to satisfy the decoder's rules: public addresses, no duplicates, at most two.
    cf_ref<CFDictionaryRef> target = make_dns({"1.1.1.1", "9.9.9.9"});
    // A private address and a search order of 1 are both refused in a target, so using them here
    // shows that the original is recorded without being held to the target's rules.
    cf_ref<CFDictionaryRef> original = make_dns({"10.0.0.53"}, 1);

    // A null argument builds the envelope of a service that had no DNS dictionary of its own.
    cf_ref<CFDictionaryRef> build(CFDictionaryRef with_original) {
        return cf_ref<CFDictionaryRef>::adopt(create_backup_envelope(SERVICE, target.get(), with_original));
    }
};

TEST_F(BackupEnvelope, RoundTripsWithAndWithoutAnOriginal) {
    for (CFDictionaryRef current : {original.get(), static_cast<CFDictionaryRef>(nullptr)}) {
        auto envelope = build(current);
        ASSERT_TRUE(envelope);
        // Four keys are present in both cases: FormatVersion, ServiceID, OriginalExists and
        // TargetDNS. OriginalDNS is the fifth and is left out, not stored empty, when there was no
        // original.
        EXPECT_EQ(CFDictionaryGetCount(envelope.get()), current ? 5 : 4);
        backup_envelope record{};
        ASSERT_TRUE(decode_backup_envelope(envelope.get(), &record));
        envelope.reset();  // the record keeps its own references
        EXPECT_STREQ(record.service_id, SERVICE);
        EXPECT_EQ(record.original_exists, current != nullptr);
        // CFEqual must not be given a null reference, so the case without an original is compared
        // as a pointer instead.
        if (current) {
            EXPECT_TRUE(CFEqual(record.original_dns, current));
        } else {
            EXPECT_EQ(record.original_dns, nullptr);
        }
        EXPECT_TRUE(CFEqual(record.target_dns, target.get()));
        // Every successful decode must be paired with a release, here once per pass, or the
        // record's references would outlive the test.
        release_backup_envelope(&record);
    }
}

// Whether an original exists depends on a dictionary being given, not on its having entries: one
// with zero entries must still come back as true and not be confused with null.
TEST_F(BackupEnvelope, EmptyOriginalDictionaryIsAnOriginal) {
    auto empty = cf_ref<CFDictionaryRef>::adopt(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    auto envelope = build(empty.get());
    backup_envelope record{};
    ASSERT_TRUE(decode_backup_envelope(envelope.get(), &record));
    EXPECT_TRUE(record.original_exists);
    release_backup_envelope(&record);
}

// The three refusals are a missing target, a target with a private address, and an original of the
// wrong type. The cast in the last one only gets a string past the compiler, so the builder has to
// check the type at run time.
TEST_F(BackupEnvelope, BuilderRefusesWhatItCannotRecord) {
    EXPECT_FALSE(create_backup_envelope(SERVICE, nullptr, nullptr));
    EXPECT_FALSE(create_backup_envelope(SERVICE, make_dns({"10.0.0.1"}).get(), nullptr));
    auto not_a_dictionary = make_string("x");
    EXPECT_FALSE(create_backup_envelope(SERVICE, target.get(), reinterpret_cast<CFDictionaryRef>(not_a_dictionary.get())));
}

TEST_F(BackupEnvelope, RefusesEveryOtherShape) {
    // Each row changes one entry of a good envelope, so its refusal can be put down to that entry.
    auto good = build(original.get());
    // Adding a key to this four-key envelope gives five, the same count as a good envelope with an
    // original. A decoder that only counted keys would miss that row.
    auto good_without = build(nullptr);
    // Values are 64-bit by default, which the row beyond 32 bits needs: 1 + 2^32 has low 32 bits
    // equal to 1, so a decoder that narrowed the number before comparing would take it for version
    // 1.
    auto number = [](long long v, CFNumberType t = kCFNumberSInt64Type) { return make_int(v, t); };
    struct row {
        const char *what;
        cf_ref<CFDictionaryRef> envelope;
    } rows[] = {
        {"version 2", with_entry(good.get(), "FormatVersion", number(2).get())},
        {"version as a string", with_entry(good.get(), "FormatVersion", make_string("1").get())},
        {"version as a boolean", with_entry(good.get(), "FormatVersion", kCFBooleanTrue)},
        {"version beyond 32 bits", with_entry(good.get(), "FormatVersion", number(1 + (1LL << 32)).get())},
        {"no version", with_entry(good.get(), "FormatVersion", nullptr)},
        {"lower-case service id", with_entry(good.get(), "ServiceID", make_string("6f1a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8").get())},
        {"one lower-case digit", with_entry(good.get(), "ServiceID", make_string("6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7f8").get())},
        {"hyphen moved", with_entry(good.get(), "ServiceID", make_string("6F1A2B3-C4D5E-6F70-8192-A3B4C5D6E7F8").get())},
        {"35 characters", with_entry(good.get(), "ServiceID", make_string("6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F").get())},
        {"37 characters", with_entry(good.get(), "ServiceID", make_string("6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F80").get())},
        {"service id as a number", with_entry(good.get(), "ServiceID", number(1).get())},
        {"no service id", with_entry(good.get(), "ServiceID", nullptr)},
        {"OriginalExists as 1", with_entry(good.get(), "OriginalExists", number(1).get())},
        {"OriginalExists as a string", with_entry(good.get(), "OriginalExists", make_string("true").get())},
        {"no OriginalExists", with_entry(good.get(), "OriginalExists", nullptr)},
        {"true without OriginalDNS", with_entry(good.get(), "OriginalDNS", nullptr)},
        {"false with OriginalDNS", with_entry(good.get(), "OriginalExists", kCFBooleanFalse)},
        {"OriginalDNS not a dictionary", with_entry(good.get(), "OriginalDNS", make_string("x").get())},
        {"extra key (5 with false)", with_entry(good_without.get(), "Extra", kCFBooleanTrue)},
        {"extra key (6 with true)", with_entry(good.get(), "Comment", make_string("x").get())},
        {"no TargetDNS", with_entry(good.get(), "TargetDNS", nullptr)},
        {"three target addresses", with_entry(good.get(), "TargetDNS", make_dns({"1.1.1.1", "8.8.8.8", "9.9.9.9"}).get())},
        {"target SearchOrder 1", with_entry(good.get(), "TargetDNS", make_dns({"1.1.1.1"}, 1).get())},
        {"private target", with_entry(good.get(), "TargetDNS", make_dns({"172.16.0.1"}).get())},
        {"duplicate target", with_entry(good.get(), "TargetDNS", make_dns({"1.1.1.1", "1.1.1.1"}).get())},
    };
    for (const row &r : rows) {
        // The record starts zeroed for each row, so the null checks below show that a refusal,
        // even one caused by a later field such as TargetDNS, left no reference behind that would
        // need releasing.
        backup_envelope record{};
        EXPECT_FALSE(decode_backup_envelope(r.envelope.get(), &record)) << r.what;
        EXPECT_EQ(record.original_dns, nullptr) << r.what << ": a failed decode owns nothing";
        EXPECT_EQ(record.target_dns, nullptr) << r.what;
    }
}

TEST_F(BackupEnvelope, RootOfAnotherKindLeavesTheRecordAlone) {
    auto array = cf_ref<CFArrayRef>::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    auto text = make_string("x");
    for (CFTypeRef root : {static_cast<CFTypeRef>(array.get()), static_cast<CFTypeRef>(text.get())}) {
        backup_envelope record{};
        // The fill leaves no terminator, so the check below reads one character and does not treat
        // the field as a string. Both this and the true flag differ from a zeroed record, so a
        // decoder that cleared the record before checking the root would be noticed.
        memset(record.service_id, 'Z', sizeof record.service_id);
        record.original_exists = true;
        EXPECT_FALSE(decode_backup_envelope(root, &record));
        EXPECT_EQ(record.service_id[0], 'Z');
        EXPECT_TRUE(record.original_exists);
    }
}

} // namespace
