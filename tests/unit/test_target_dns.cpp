// The arguments of the DNS commands and the one dictionary they install.
#include <unistd.h>

#include <string>
#include <vector>

#include "dns/target_dns.h"
#include "tool_test.h"

namespace {

// Written in lower case, while the tests expect upper case back, so passing the text through
// unchanged would fail.
constexpr const char SERVICE[] = "6f1a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8";

// Runs validate_dns_arguments on "ovrik-dnsctl snapshot ARGS..." and
// captures what it wrote to standard error.
struct validation {
    // The return value of validate_dns_arguments: 0 on success, 64 or 65 in the refusals tested
    // here.
    int status;
    std::string stderr_text;
    char service_id[SERVICE_ID_SIZE];
    cf_ref<CFDictionaryRef> target;
};

// Takes the strings by value because argv needs writable pointers into them that last for the
// whole call. The count passed leaves out the closing null pointer: a service and one address make
// five entries and a count of 4.
validation validate(std::vector<std::string> args) {
    std::vector<char *> argv = {const_cast<char *>("ovrik-dnsctl"), const_cast<char *>("snapshot")};
    // Iterates by reference, since pointers into a per-turn copy would dangle once the turn ends.
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    validation result{};
    testing::internal::CaptureStderr();
    CFDictionaryRef target = nullptr;
    result.status = validate_dns_arguments(static_cast<int>(argv.size() - 1), argv.data(), result.service_id, &target);
    result.stderr_text = testing::internal::GetCapturedStderr();
    result.target = cf_ref<CFDictionaryRef>::adopt(target);
    return result;
}

class TargetDns : public tool_test {};

// The order of the addresses is kept, as the second and third rows show. An empty second address
// counts as absent, so the last row gives a dictionary with one address.
TEST_F(TargetDns, BuildsTheTargetFromValidArguments) {
    struct row {
        std::vector<std::string> args;
        std::vector<const char *> addresses;
    } rows[] = {
        {{SERVICE, "1.1.1.1"}, {"1.1.1.1"}},
        {{SERVICE, "1.1.1.1", "9.9.9.9"}, {"1.1.1.1", "9.9.9.9"}},
        {{SERVICE, "9.9.9.9", "1.1.1.1"}, {"9.9.9.9", "1.1.1.1"}},
        {{SERVICE, "1.1.1.1", ""}, {"1.1.1.1"}},
    };
    for (const row &r : rows) {
        validation v = validate(r.args);
        // Ends the test on a failure, because CFEqual below must not be given a null reference.
        ASSERT_EQ(v.status, 0);
        EXPECT_EQ(v.stderr_text, "");
        EXPECT_STREQ(v.service_id, "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8");
        auto expected = r.addresses.size() == 1 ? make_dns({r.addresses[0]}) : make_dns({r.addresses[0], r.addresses[1]});
        EXPECT_TRUE(CFEqual(v.target.get(), expected.get()));
        // The dictionary built from arguments must also pass the separate shape check, so the two
        // functions have to agree.
        EXPECT_TRUE(validate_target_dns(v.target.get()));
    }
}

// The number of arguments is judged first, then the identifier, then the addresses: the row with
// not-a-uuid also has bad addresses but must report the identifier alone. An empty first address
// is an error, unlike an empty second one.
TEST_F(TargetDns, RefusesBadArgumentsWithOneMessage) {
    const std::string usage_start = "usage:\n";
    const std::string bad_uuid = "ovrik-dnsctl: invalid network service UUID\n";
    const std::string bad_address = "ovrik-dnsctl: DNS addresses must be distinct canonical public IPv4 literals\n";
    struct row {
        std::vector<std::string> args;
        int status;
        std::string message;
    } rows[] = {
        {{SERVICE}, 64, "usage"},
        {{SERVICE, "1.1.1.1", "8.8.8.8", "9.9.9.9"}, 64, "usage"},
        {{"not-a-uuid", "10.0.0.1", "bad"}, 65, bad_uuid},
        {{SERVICE, "10.0.0.1"}, 65, bad_address},
        {{SERVICE, ""}, 65, bad_address},
        {{SERVICE, "1.1.1.1", "1.1.1.1"}, 65, bad_address},
        {{SERVICE, "1.1.1.1", "01.1.1.1"}, 65, bad_address},
        {{SERVICE, "1.1.1.1", "192.168.1.1"}, 65, bad_address},
    };
    for (const row &r : rows) {
        validation v = validate(r.args);
        EXPECT_EQ(v.status, r.status) << r.message;
        // The word usage in a row stands for the full usage text, which is checked by its length
        // of 309 bytes and its first line. A change to its length means changing the number too.
        if (r.message == "usage") {
            EXPECT_EQ(v.stderr_text.size(), 309u);
            EXPECT_EQ(v.stderr_text.compare(0, usage_start.size(), usage_start), 0);
        } else {
            EXPECT_EQ(v.stderr_text, r.message);
        }
        EXPECT_FALSE(v.target) << "no dictionary after a failure";
    }
}

// Gives references of different types one common type, so that a single table can hold
// dictionaries, a string and an empty entry. The source gives up its reference through release(),
// and adopt() takes it over.
template <typename Ref>
cf_ref<CFTypeRef> value(cf_ref<Ref> &&owner) {
    return cf_ref<CFTypeRef>::adopt(owner.release());
}

// A valid target has two keys: SearchOrder, a number equal to 5000 whatever its integer width, and
// ServerAddresses, an array of one or two distinct public addresses. The row with 5000 + (1LL <<
// 32), or 4294972296, has 5000 in its low 32 bits, so a reader that cut the number short would
// wrongly accept it.
TEST_F(TargetDns, ValidateTargetShape) {
    // The starting point for rows that change a single entry, so a refusal can be traced to that
    // entry.
    auto good = make_dns({"1.1.1.1", "9.9.9.9"});
    auto number_element = cf_ref<CFMutableArrayRef>::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    // The array was created with kCFTypeArrayCallBacks and retains the number, which therefore
    // outlives the temporary from make_int.
    CFArrayAppendValue(number_element.get(), make_int(1).get());
    struct row {
        const char *what;
        cf_ref<CFTypeRef> value;
        bool valid;
    } rows[] = {
        {"two addresses", value(make_dns({"1.1.1.1", "9.9.9.9"})), true},
        {"one address", value(make_dns({"1.1.1.1"})), true},
        {"5000 as 64-bit", value(with_entry(good.get(), "SearchOrder", make_int(5000, kCFNumberSInt64Type).get())), true},
        {"5000 as 16-bit", value(with_entry(good.get(), "SearchOrder", make_int(5000, kCFNumberSInt16Type).get())), true},
        {"SearchOrder 5001", value(make_dns({"1.1.1.1"}, 5001)), false},
        {"SearchOrder as a string", value(with_entry(good.get(), "SearchOrder", make_string("5000").get())), false},
        {"SearchOrder beyond 32 bits", value(make_dns({"1.1.1.1"}, 5000 + (1LL << 32))), false},
        {"no SearchOrder", value(with_entry(good.get(), "SearchOrder", nullptr)), false},
        {"a third key", value(with_entry(good.get(), "Extra", kCFBooleanTrue)), false},
        {"empty array", value(make_dns({})), false},
        {"three addresses", value(make_dns({"1.1.1.1", "8.8.8.8", "9.9.9.9"})), false},
        {"duplicate addresses", value(make_dns({"1.1.1.1", "1.1.1.1"})), false},
        {"private address", value(make_dns({"192.168.0.1"})), false},
        {"not canonical", value(make_dns({"1.1.1.01"})), false},
        {"longer than 15 bytes", value(make_dns({"111.111.111.1111"})), false},
        {"number element", value(with_entry(good.get(), "ServerAddresses", number_element.get())), false},
        {"addresses not an array", value(with_entry(good.get(), "ServerAddresses", make_string("1.1.1.1").get())), false},
        {"not a dictionary", value(make_string("x")), false},
        {"none", cf_ref<CFTypeRef>(), false},
    };
    // The last row passes a null reference, which must give false just like an object of the wrong
    // type.
    for (const row &r : rows)
        EXPECT_EQ(validate_target_dns(r.value.get()), r.valid) << r.what;
}

} // namespace
