// The dynamic store substitute: values round-trip, absence is told from
// damage, unsafe files are never believed, and the test hooks do what they
// promise. Every test runs in a private store directory and ends with no
// value left alive.
#include "platform/cf_ref.h"
#include "platform/frameworks.h"
#include "platform/linux/dynamic_store_testing.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A numeric id other than root's. It serves both as a file owner for chown and as an effective
// user for seteuid, and neither call needs an account of that number to exist.
constexpr uid_t other_user = 1000;

// The Create call hands over one reference and adopt takes charge of it, so nothing here releases
// by hand. A temporary such as make_string(text).get() is valid until the end of the full
// expression it stands in: long enough to pass to a call, not long enough to store the bare
// pointer.
cf_ref<CFStringRef> make_string(const char *text) {
    return cf_ref<CFStringRef>::adopt(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
}

cf_ref<CFNumberRef> make_number(int value) {
    return cf_ref<CFNumberRef>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value));
}

// The shape the tool writes: {ServerAddresses: [address], SearchOrder: 5000}.
cf_ref<CFDictionaryRef> make_dns(const char *address) {
    auto addresses = cf_ref<CFMutableArrayRef>::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 1, &kCFTypeArrayCallBacks));
    // The array is built with kCFTypeArrayCallBacks, so it retains what is appended. That is why
    // the temporary string may be released at the end of this statement; with null callbacks the
    // array would be left with a dangling pointer. The dictionary below keeps its number the same
    // way.
    CFArrayAppendValue(addresses.get(), make_string(address).get());
    auto dns = cf_ref<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(dns.get(), CFSTR("ServerAddresses"), addresses.get());
    CFDictionarySetValue(dns.get(), CFSTR("SearchOrder"), make_number(5000).get());
    // The one reference passes from the mutable holder to the immutable one without a retain.
    // Returning a copy of the pointer while the first holder still owned it would release the
    // dictionary twice and upset the live count that TearDown checks.
    return cf_ref<CFDictionaryRef>::adopt(dns.release());
}

cf_ref<CFDataRef> make_data(size_t length, uint8_t fill) {
    std::vector<uint8_t> bytes(length, fill);
    return cf_ref<CFDataRef>::adopt(CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(length)));
}

// The entry name the store gives a key: lower-case hex of its UTF-8 bytes.
std::string hex_name(const std::string &key) {
    static const char digits[] = "0123456789abcdef";
    std::string name;
    // The byte must be unsigned: a plain char may be negative for non-ASCII text, and the shift
    // would then index before the table. Each byte gives two characters, so "k" (0x6b) becomes
    // "6b" and the UTF-8 pair for an accented e becomes "c3a9".
    for (unsigned char byte : key) {
        name += digits[byte >> 4];
        name += digits[byte & 0xf];
    }
    return name;
}

// Callbacks for nftw. A non-zero return stops the walk, so a failed remove ends it early. The
// second one spares level 0, the directory the walk started from, and so empties a directory
// without deleting it.
int remove_one(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }
int remove_below_top(const char *path, const struct stat *, int, struct FTW *where) {
    return where->level == 0 ? 0 : remove(path);
}

// Writes the binary property list of `value` to `path`, past the store.
bool write_value_at(const std::string &path, CFPropertyListRef value) {
    auto data = cf_ref<CFDataRef>::adopt(
        CFPropertyListCreateData(kCFAllocatorDefault, value, kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
    if (!data)
        return false;
    // An existing file is truncated in place, so it keeps its owner and mode and only its content
    // changes. The "larger than 4 MiB" case needs this: the entry must stay acceptable in every
    // way but size. The mode given here matters only when the file is new, and then the umask
    // applies.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t length = static_cast<size_t>(CFDataGetLength(data.get()));
    bool written = write(fd, CFDataGetBytePtr(data.get()), length) == static_cast<ssize_t>(length);
    // close comes first in the condition so that the descriptor is closed even after a failed or
    // short write.
    return close(fd) == 0 && written;
}

// True when the file at `path` parses to a value deep-equal to `expected`.
bool file_holds_at(const std::string &path, CFPropertyListRef expected) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One read of at most 65536 bytes. A longer file would be cut off and not compare equal, so
    // use this only for small values, such as the DNS dictionaries and the 700-byte data below. An
    // empty file and a failed read both give false.
    std::vector<uint8_t> bytes(1 << 16);
    ssize_t got = read(fd, bytes.data(), bytes.size());
    close(fd);
    if (got <= 0)
        return false;
    auto data = cf_ref<CFDataRef>::adopt(CFDataCreate(kCFAllocatorDefault, bytes.data(), got));
    auto value = cf_ref<CFPropertyListRef>::adopt(
        CFPropertyListCreateWithData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr, nullptr));
    return value && CFEqual(value.get(), expected);
}

// A directory that is missing or cannot be opened gives the same empty list as an empty one, so
// expecting no names does not prove that the directory exists.
std::vector<std::string> directory_names(const std::string &path) {
    std::vector<std::string> names;
    DIR *directory = opendir(path.c_str());
    if (directory == nullptr)
        return names;
    while (struct dirent *entry = readdir(directory))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, ".."))
            names.push_back(entry->d_name);
    closedir(directory);
    // readdir promises no order; sorting lets callers compare with an exact list.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs a scope with another effective user id, and always comes back to root.
struct effective_user {
    // Only the effective id changes. The real and saved ids stay root, which is what allows the
    // destructor to switch back. Keep the object in a scope that closes before the test ends,
    // since TearDown has to remove root's files. The checks are EXPECT because ASSERT returns from
    // the function, which a constructor or destructor does not allow.
    explicit effective_user(uid_t uid) { EXPECT_EQ(seteuid(uid), 0); }
    ~effective_user() { EXPECT_EQ(seteuid(0), 0); }
};

// Gives each test a scratch directory and a store path inside it that does not exist until
// something is written. Tests reach the store through set, copy and remove_key, and go round it
// with put_directly and file_holds when one side has to be judged without the other. SetUp points
// the store at the path before opening the session; TearDown undoes this in reverse and compares
// the count of live values.
class DynamicStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "the store only trusts root-owned files: run the tests as root";
        char scratch[] = "/tmp/ovrik-store-test-XXXXXX";
        ASSERT_NE(mkdtemp(scratch), nullptr);
        parent_ = scratch;
        store_ = parent_ + "/store";
        ASSERT_TRUE(dynamic_store_use_root_for_testing(store_.c_str()));
        // Taken before the session is created, so the session counts as a value that must be gone
        // by the end. TearDown therefore resets session_ before it compares.
        live_before_ = ovrik_cf_live_values();
        session_ = cf_ref<SCDynamicStoreRef>::adopt(
            SCDynamicStoreCreate(kCFAllocatorDefault, CFSTR("com.ovrik.vpn.tests"), nullptr, nullptr));
        ASSERT_TRUE(session_);
    }

    void TearDown() override {
        session_.reset();
        dynamic_store_clear_hooks_for_testing();
        EXPECT_EQ(ovrik_cf_live_values(), live_before_) << "a value was leaked or released twice";
        // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
        // FTW_PHYS does not follow links, so a symbolic link left by a test is itself removed and
        // its target is not walked through it.
        nftw(parent_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    }

    SCDynamicStoreRef session() const { return session_.get(); }
    std::string entry_path(const std::string &key) const { return store_ + "/" + hex_name(key); }

    bool set(const char *key, CFPropertyListRef value) {
        return SCDynamicStoreSetValue(session(), make_string(key).get(), value);
    }
    cf_ref<CFPropertyListRef> copy(const char *key) {
        // Empty on any failure. The reason is in SCError, which must be read before the next store
        // call replaces it.
        return cf_ref<CFPropertyListRef>::adopt(SCDynamicStoreCopyValue(session(), make_string(key).get()));
    }
    bool remove_key(const char *key) { return SCDynamicStoreRemoveValue(session(), make_string(key).get()); }

    // True when a copy of `key` gives a value deep-equal to `expected`.
    bool holds(const char *key, CFPropertyListRef expected) {
        auto value = copy(key);
        return value && CFEqual(value.get(), expected);
    }
    // The order matters: the copy runs first and SCError then tells how that very copy ended. An
    // empty result with any other status is a failure, not absence.
    bool is_absent(const char *key) { return !copy(key) && SCError() == kSCStatusNoKey; }

    // These two bypass the store, its plan and its counts: they work on the
    // file that the key names.
    bool put_directly(const char *key, CFPropertyListRef value) {
        // The result is ignored because the directory usually exists already. If it could not be
        // made, opening the entry fails and the caller gets false.
        mkdir(store_.c_str(), 0755);
        return write_value_at(entry_path(key), value);
    }
    bool file_holds(const char *key, CFPropertyListRef expected) { return file_holds_at(entry_path(key), expected); }
    unsigned entry_size(const char *key) {
        struct stat record;
        return stat(entry_path(key).c_str(), &record) == 0 ? static_cast<unsigned>(record.st_size) : 0;
    }

    // Back to an empty scratch directory: no store at all.
    void empty_scratch() { nftw(parent_.c_str(), remove_below_top, 16, FTW_DEPTH | FTW_PHYS); }

    std::string parent_;
    std::string store_;
    CFIndex live_before_ = 0;
    cf_ref<SCDynamicStoreRef> session_;
};

// 63 bytes long, so its entry name has 126 characters.
const char *const dns_key = "Setup:/Network/Service/0F6A3C1E-2B4D-4E8F-9A7C-5D1B3E2F4A6C/DNS";

TEST_F(DynamicStore, ValuesOfEveryKindRoundTripDeepEqual) {
    auto nested = cf_ref<CFMutableArrayRef>::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 4, &kCFTypeArrayCallBacks));
    CFArrayAppendValue(nested.get(), kCFBooleanTrue);
    CFArrayAppendValue(nested.get(), make_data(3, 0xab).get());
    CFArrayAppendValue(nested.get(), make_dns("9.9.9.9").get());
    CFArrayAppendValue(nested.get(), make_number(-7).get());
    auto empty = cf_ref<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    auto text = make_string("not a dictionary \xc3\xa9");
    auto dns = make_dns("1.1.1.1");
    // Bare pointers borrowed from the holders declared above, which outlive the loop. Between them
    // the values cover a nested dictionary, raw bytes, a negative number, non-ASCII text, an empty
    // container and a bare boolean at the top level.
    CFPropertyListRef values[] = {dns.get(), text.get(), nested.get(), empty.get(), kCFBooleanFalse};

    for (CFPropertyListRef value : values) {
        SCOPED_TRACE(CFGetTypeID(value));
        ASSERT_TRUE(set(dns_key, value));
        EXPECT_EQ(SCError(), kSCStatusOK);
        EXPECT_TRUE(holds(dns_key, value));
        EXPECT_EQ(SCError(), kSCStatusOK);
    }
    // Each write replaced the entry whole: no temporary file is left over.
    EXPECT_EQ(directory_names(store_), std::vector<std::string>{hex_name(dns_key)});
}

TEST_F(DynamicStore, FirstWriteCreatesRootOwnedDirectoryAndEntryWhateverTheUmask) {
    // With this mask a plain mkdir of 0755 would give 0700 and a plain open of 0644 would give
    // 0600, so the modes checked below hold only if the store sets them regardless of the mask.
    // The old mask is put back before the first ASSERT, which could leave the test early and pass
    // the strict mask on to later tests.
    mode_t saved = umask(077);
    bool stored = set(dns_key, make_dns("1.1.1.1").get());
    umask(saved);
    ASSERT_TRUE(stored);

    struct stat record;
    ASSERT_EQ(lstat(store_.c_str(), &record), 0);
    EXPECT_TRUE(S_ISDIR(record.st_mode));
    EXPECT_EQ(record.st_mode & 07777, 0755u);
    EXPECT_EQ(record.st_uid, 0u);
    EXPECT_EQ(record.st_gid, 0u);
    ASSERT_EQ(lstat(entry_path(dns_key).c_str(), &record), 0);
    EXPECT_TRUE(S_ISREG(record.st_mode));
    EXPECT_EQ(record.st_mode & 07777, 0644u);
    EXPECT_EQ(record.st_uid, 0u);
}

TEST_F(DynamicStore, AbsentKeyIsToldFromSuccessAndFromFailure) {
    // No store directory at all yet.
    EXPECT_TRUE(is_absent(dns_key));
    EXPECT_FALSE(remove_key(dns_key));
    EXPECT_EQ(SCError(), kSCStatusNoKey);

    // Writing another key creates the directory, so the next check meets a different kind of
    // absence: the store is there but the entry is not.
    ASSERT_TRUE(set("other", make_dns("1.1.1.1").get()));
    EXPECT_TRUE(is_absent(dns_key));

    ASSERT_TRUE(set(dns_key, make_dns("8.8.8.8").get()));
    EXPECT_TRUE(remove_key(dns_key));
    EXPECT_EQ(SCError(), kSCStatusOK);
    EXPECT_TRUE(is_absent(dns_key));
    EXPECT_FALSE(remove_key(dns_key));
    EXPECT_EQ(SCError(), kSCStatusNoKey);
    EXPECT_TRUE(holds("other", make_dns("1.1.1.1").get()));
}

// SCError's numbers are the ones Apple documents, so that a status logged or
// passed on off Apple means what it means on a Mac.
TEST(DynamicStoreStatus, NumbersAreThePlatforms) {
    struct {
        const char *name;
        int value;
        int documented;
    } statuses[] = {
        {"kSCStatusOK", kSCStatusOK, 0},
        {"kSCStatusFailed", kSCStatusFailed, 1001},
        {"kSCStatusInvalidArgument", kSCStatusInvalidArgument, 1002},
        {"kSCStatusAccessError", kSCStatusAccessError, 1003},
        {"kSCStatusNoKey", kSCStatusNoKey, 1004},
        {"kSCStatusNoStoreServer", kSCStatusNoStoreServer, 2002},
    };
    for (const auto &status : statuses)
        EXPECT_EQ(status.value, status.documented) << status.name;
}

TEST_F(DynamicStore, UnsafeOrDamagedEntryIsAFailureNotAbsence) {
    struct tampering {
        const char *name;
        std::function<void(const std::string &entry, const std::string &store)> apply;
    };
    const tampering cases[] = {
        {"group-writable", [](const std::string &entry, const std::string &) { EXPECT_EQ(chmod(entry.c_str(), 0664), 0); }},
        {"other-writable", [](const std::string &entry, const std::string &) { EXPECT_EQ(chmod(entry.c_str(), 0646), 0); }},
        {"owned by another user",
         [](const std::string &entry, const std::string &) { EXPECT_EQ(chown(entry.c_str(), other_user, 0), 0); }},
        // The link points at a perfectly good value: following it is the fault.
        {"symbolic link",
         [](const std::string &entry, const std::string &parent) {
             std::string moved = parent + "/elsewhere";
             EXPECT_EQ(rename(entry.c_str(), moved.c_str()), 0);
             EXPECT_EQ(symlink(moved.c_str(), entry.c_str()), 0);
         }},
        {"directory",
         [](const std::string &entry, const std::string &) {
             EXPECT_EQ(unlink(entry.c_str()), 0);
             EXPECT_EQ(mkdir(entry.c_str(), 0755), 0);
         }},
        {"FIFO",
         [](const std::string &entry, const std::string &) {
             EXPECT_EQ(unlink(entry.c_str()), 0);
             // Opening a FIFO for reading normally blocks until a writer appears. A store that
             // opened the entry that way would hang here rather than fail.
             EXPECT_EQ(mkfifo(entry.c_str(), 0644), 0);
         }},
        {"corrupt bytes",
         [](const std::string &entry, const std::string &) {
             int fd = open(entry.c_str(), O_WRONLY | O_TRUNC);
             // 18 bytes: the 8 of the "bplist00" signature, two of 0xff and 8 of text. The
             // signature is right, so the refusal has to come from parsing what follows.
             EXPECT_EQ(write(fd, "bplist00\xff\xff garbage", 18), 18);
             close(fd);
         }},
        {"empty", [](const std::string &entry, const std::string &) { EXPECT_EQ(truncate(entry.c_str(), 0), 0); }},
        // A well-formed value: only the size bound refuses it.
        {"larger than 4 MiB",
         [](const std::string &entry, const std::string &) { EXPECT_TRUE(write_value_at(entry, make_data(4 << 20, 1).get())); }},
    };
    for (const tampering &tamper : cases) {
        SCOPED_TRACE(tamper.name);
        ASSERT_TRUE(set(dns_key, make_dns("1.1.1.1").get()));
        // The second argument is the scratch directory above the store. The symbolic link case
        // moves the real entry there, so the store still lists exactly one name at the end of the
        // round.
        tamper.apply(entry_path(dns_key), parent_);
        EXPECT_FALSE(copy(dns_key));
        EXPECT_EQ(SCError(), kSCStatusFailed);
        // A write replaces whatever file is there, which repairs the entry;
        // a directory cannot be replaced, and the failed write leaves no
        // temporary file behind.
        if (std::string(tamper.name) != "directory") {
            ASSERT_TRUE(set(dns_key, make_dns("2.2.2.2").get()));
            EXPECT_TRUE(holds(dns_key, make_dns("2.2.2.2").get()));
        } else {
            EXPECT_FALSE(set(dns_key, make_dns("2.2.2.2").get()));
            EXPECT_EQ(SCError(), kSCStatusFailed);
        }
        EXPECT_EQ(directory_names(store_), std::vector<std::string>{hex_name(dns_key)});
        empty_scratch();
    }
}

// One good entry is written, the directory is then made unsafe, and every operation has to fail
// with kSCStatusFailed. Absence would be the wrong answer, because a caller could take it to mean
// that no value was ever set. The entry is finally checked at its real location, past the store.
TEST_F(DynamicStore, UnsafeStoreDirectoryIsNeitherReadNorWritten) {
    // Each tampering returns where the store's files now really are.
    struct tampering {
        const char *name;
        std::function<std::string(const std::string &store, const std::string &parent)> apply;
    };
    const tampering cases[] = {
        {"group-writable",
         [](const std::string &store, const std::string &) {
             EXPECT_EQ(chmod(store.c_str(), 0775), 0);
             return store;
         }},
        {"owned by another user",
         [](const std::string &store, const std::string &) {
             EXPECT_EQ(chown(store.c_str(), other_user, 0), 0);
             return store;
         }},
        // The link points at a good store: following it is the fault.
        {"symbolic link",
         [](const std::string &store, const std::string &parent) {
             std::string moved = parent + "/real-store";
             EXPECT_EQ(rename(store.c_str(), moved.c_str()), 0);
             EXPECT_EQ(symlink(moved.c_str(), store.c_str()), 0);
             return moved;
         }},
    };
    auto original = make_dns("1.1.1.1");
    for (const tampering &tamper : cases) {
        SCOPED_TRACE(tamper.name);
        ASSERT_TRUE(set(dns_key, original.get()));
        std::string real = tamper.apply(store_, parent_);
        EXPECT_FALSE(copy(dns_key));
        EXPECT_EQ(SCError(), kSCStatusFailed);
        EXPECT_FALSE(set(dns_key, make_dns("2.2.2.2").get()));
        EXPECT_EQ(SCError(), kSCStatusFailed);
        // A key with no entry yet is tried as well as the existing one, since creating a file and
        // replacing one could be refused at different points.
        EXPECT_FALSE(set("new key", make_dns("2.2.2.2").get()));
        EXPECT_EQ(SCError(), kSCStatusFailed);
        EXPECT_FALSE(remove_key(dns_key));
        EXPECT_EQ(SCError(), kSCStatusFailed);
        EXPECT_FALSE(cf_ref<CFArrayRef>::adopt(SCDynamicStoreCopyKeyList(session(), CFSTR(".*"))));
        EXPECT_EQ(SCError(), kSCStatusFailed);
        // Nothing was written, removed or left behind where the files are.
        EXPECT_EQ(directory_names(real), std::vector<std::string>{hex_name(dns_key)});
        EXPECT_TRUE(file_holds_at(real + "/" + hex_name(dns_key), original.get()));
        // The directory is still unsafe here, so the first set of the next round would fail.
        // Emptying the scratch directory lets that set create a fresh store.
        empty_scratch();
    }

    // A plain file where the directory should be.
    ASSERT_EQ(close(open(store_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)), 0);
    // A store path that is missing reads as kSCStatusNoKey; one that exists but is not a directory
    // must be a failure.
    EXPECT_FALSE(copy(dns_key));
    EXPECT_EQ(SCError(), kSCStatusFailed);
    EXPECT_FALSE(set(dns_key, original.get()));
    EXPECT_EQ(SCError(), kSCStatusFailed);
}

TEST_F(DynamicStore, OnlyRootChangesTheStoreButAnyoneReadsIt) {
    // mkdtemp creates the directory with mode 0700. Without this change the other user could not
    // pass through it, and the read below would fail for a reason that has nothing to do with the
    // store.
    ASSERT_EQ(chmod(parent_.c_str(), 0755), 0);
    ASSERT_TRUE(set(dns_key, make_dns("1.1.1.1").get()));
    {
        effective_user user(other_user);
        EXPECT_FALSE(set(dns_key, make_dns("6.6.6.6").get()));
        EXPECT_EQ(SCError(), kSCStatusAccessError);
        EXPECT_FALSE(set("new key", make_dns("6.6.6.6").get()));
        EXPECT_EQ(SCError(), kSCStatusAccessError);
        EXPECT_FALSE(remove_key(dns_key));
        EXPECT_EQ(SCError(), kSCStatusAccessError);
        EXPECT_TRUE(holds(dns_key, make_dns("1.1.1.1").get()));
    }
    EXPECT_EQ(directory_names(store_), std::vector<std::string>{hex_name(dns_key)});
}

TEST_F(DynamicStore, MalformedArgumentsAreRefusedWithoutTouchingTheStore) {
    // A key of 127 bytes becomes a name of 254 characters, which fits the usual limit of 255 for a
    // file name. One more byte makes 256, which does not.
    const std::string longest(127, 'k');
    const std::string too_long(128, 'k');
    auto value = make_dns("1.1.1.1");
    auto number_key = make_number(3);  // the same C type as a string: only the kind tells

    struct refused {
        const char *name;
        SCDynamicStoreRef store;
        CFStringRef key;
        CFPropertyListRef value;
    };
    // Kept in named holders because the table below stores bare pointers; temporaries would be
    // released before the loop uses them.
    auto too_long_key = make_string(too_long.c_str());
    auto empty_key = make_string("");
    const refused cases[] = {
        {"empty key", session(), empty_key.get(), value.get()},
        {"key longer than a file name allows", session(), too_long_key.get(), value.get()},
        {"key that is not a string", session(), number_key.get(), value.get()},
        {"no key", session(), nullptr, value.get()},
        {"no value", session(), CFSTR("k"), nullptr},
        {"no session", nullptr, CFSTR("k"), value.get()},
    };
    for (const refused &call : cases) {
        SCOPED_TRACE(call.name);
        EXPECT_FALSE(SCDynamicStoreSetValue(call.store, call.key, call.value));
        EXPECT_EQ(SCError(), kSCStatusInvalidArgument);
        // The "no value" row has a valid session and key, so it is malformed only for a set. Copy
        // and remove take no value and would have nothing to refuse.
        if (call.value != nullptr) {
            EXPECT_FALSE(SCDynamicStoreCopyValue(call.store, call.key));
            EXPECT_EQ(SCError(), kSCStatusInvalidArgument);
            EXPECT_FALSE(SCDynamicStoreRemoveValue(call.store, call.key));
            EXPECT_EQ(SCError(), kSCStatusInvalidArgument);
        }
    }
    // A value whose serialisation no reader would accept.
    EXPECT_FALSE(set("k", make_data(4 << 20, 1).get()));
    // The data alone is exactly 4 MiB (4 << 20 bytes) and the property list format adds to it, so
    // the result is over the bound that the reader applies. Refusing it on writing prevents an
    // entry that could never be read back.
    EXPECT_EQ(SCError(), kSCStatusInvalidArgument);
    // The parent is listed, not the store: after all these refusals not even the store directory
    // may have been created.
    EXPECT_EQ(directory_names(parent_), std::vector<std::string>{});

    // The longest key that still names a file is an ordinary key.
    ASSERT_TRUE(set(longest.c_str(), value.get()));
    EXPECT_TRUE(holds(longest.c_str(), value.get()));
}

TEST_F(DynamicStore, KeyListHoldsEveryKeyAndNothingElse) {
    auto keys = cf_ref<CFArrayRef>::adopt(SCDynamicStoreCopyKeyList(session(), CFSTR(".*")));
    ASSERT_TRUE(keys) << "no store yet means no keys, not a failure";
    EXPECT_EQ(CFArrayGetCount(keys.get()), 0);
    EXPECT_EQ(SCError(), kSCStatusOK);

    const char *const names[] = {dns_key, "State:/Network/Global/DNS", "caf\xc3\xa9 key"};
    for (const char *name : names)
        ASSERT_TRUE(set(name, kCFBooleanTrue));
    // Upper-case "KEY", odd length, not hex, a zero byte, a temporary file.
    for (const char *stray : {"/4B4559", "/abc", "/README", "/0041", "/.new-0123456789abcdef"})
        ASSERT_EQ(close(open((store_ + stray).c_str(), O_WRONLY | O_CREAT, 0644)), 0);

    keys = cf_ref<CFArrayRef>::adopt(SCDynamicStoreCopyKeyList(session(), CFSTR(".*")));
    ASSERT_TRUE(keys);
    ASSERT_EQ(CFArrayGetCount(keys.get()), 3);
    for (const char *name : names) {
        SCOPED_TRACE(name);
        auto key = make_string(name);
        // The list is searched because its order is not something to rely on. With the count fixed
        // at 3 and three different names each found, there is no room for a stray file or a
        // duplicate.
        bool found = false;
        for (CFIndex i = 0; i < 3; ++i)
            found = found || CFEqual(CFArrayGetValueAtIndex(keys.get(), i), key.get());
        EXPECT_TRUE(found);
    }

    // Refused even though a key beginning with "State:" exists: of the two patterns tried here,
    // only the one that matches everything is accepted.
    EXPECT_FALSE(SCDynamicStoreCopyKeyList(session(), CFSTR("State:.*")));
    EXPECT_EQ(SCError(), kSCStatusInvalidArgument);
}

TEST_F(DynamicStore, SessionIsAValueReleasedLikeAnyOther) {
    // The fixture's own session is already in this number, so only differences are compared. The
    // count is of values, not references: the retain and release pair leaves it at one more, and
    // only the last release brings it back.
    CFIndex before = ovrik_cf_live_values();
    SCDynamicStoreRef extra = SCDynamicStoreCreate(kCFAllocatorDefault, CFSTR("x"), nullptr, nullptr);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(ovrik_cf_live_values(), before + 1);
    CFRetain(extra);
    CFRelease(extra);
    EXPECT_EQ(ovrik_cf_live_values(), before + 1);
    CFRelease(extra);
    EXPECT_EQ(ovrik_cf_live_values(), before);

    SCDynamicStoreContext context = {};
    EXPECT_EQ(SCDynamicStoreCreate(kCFAllocatorDefault, CFSTR("x"), nullptr, &context), nullptr);
    EXPECT_EQ(SCError(), kSCStatusInvalidArgument);
}

// Another process rewrites the key as fast as it can; every reading must be
// one of its two values, never damage.
TEST_F(DynamicStore, ReaderNeverSeesATornValue) {
    // The two values differ in both length and fill byte, so a shortened value or a mixture of the
    // two equals neither.
    auto first = make_data(100000, 0x11);
    auto second = make_data(150000, 0x22);
    ASSERT_TRUE(set(dns_key, first.get()));

    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        bool ok = true;
        for (int i = 0; i < 300 && ok; ++i)
            ok = set(dns_key, i % 2 ? first.get() : second.get());
        // _exit ends the child at once. Returning would run TearDown in the child too and delete
        // the directory the parent is still reading. The exit code is how a failed set reaches the
        // parent.
        _exit(ok ? 0 : 1);
    }
    int torn = 0;
    for (int i = 0; i < 300; ++i) {
        auto value = copy(dns_key);
        // An empty result counts as torn too: the key was set before the fork, so a moment of
        // absence during a replacement is also an error.
        if (!value || !(CFEqual(value.get(), first.get()) || CFEqual(value.get(), second.get())))
            ++torn;
    }
    int status = 0;
    // The child has to be finished before the directory is listed; a write still in progress could
    // show its temporary file there.
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(directory_names(store_), std::vector<std::string>{hex_name(dns_key)});
}

// Each side is checked against the file as written or read past the store,
// so that a writer and a reader that both stop early cannot agree on a
// shortened value.
TEST_F(DynamicStore, ShortReadsAndWritesStillMoveWholeValues) {
    auto written = make_data(700, 0x5a);
    auto placed = make_dns("9.9.9.9");
    for (unsigned limit : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(limit);
        // short_transfers caps how much one read or write moves. With a cap of 7, the 700 data
        // bytes alone need at least 100 transfers. The checks divide the file size by the cap,
        // rounding down, to show that the cap really took effect and the test did not pass on
        // ordinary full-size transfers.
        dynamic_store_fault_plan plan = {};
        plan.short_transfers = limit;
        dynamic_store_install_fault_plan(&plan);
        ASSERT_TRUE(set(dns_key, written.get()));
        EXPECT_TRUE(file_holds(dns_key, written.get()));
        EXPECT_GE(dynamic_store_calls_for_testing().transfers, entry_size(dns_key) / limit) << "writes not shortened";

        ASSERT_TRUE(put_directly(dns_key, placed.get()));
        // Installing the plan again restarts the counts, so the transfers of the earlier write
        // cannot satisfy the check on reads.
        dynamic_store_install_fault_plan(&plan);
        EXPECT_TRUE(holds(dns_key, placed.get()));
        EXPECT_GE(dynamic_store_calls_for_testing().transfers, entry_size(dns_key) / limit) << "reads not shortened";
    }
}

TEST_F(DynamicStore, PlannedFailureHitsOnlyTheNthCallOfItsKindAndChangesNothing) {
    auto original = make_dns("1.1.1.1");
    auto first = make_dns("2.2.2.2");
    auto second = make_dns("3.3.3.3");
    int sets = 0;

    // Each call makes exactly one call of its kind; `held` is what the key
    // must hold after the planned failure.
    struct planned {
        const char *name;
        dynamic_store_failure dynamic_store_fault_plan::*failure;
        std::function<bool()> call;
        CFPropertyListRef held;
    };
    const planned cases[] = {
        {"create", &dynamic_store_fault_plan::create,
         [] { return bool(cf_ref<SCDynamicStoreRef>::adopt(SCDynamicStoreCreate(nullptr, CFSTR("x"), nullptr, nullptr))); },
         original.get()},
        {"copy", &dynamic_store_fault_plan::copy, [&] { return bool(copy(dns_key)); }, original.get()},
        {"set", &dynamic_store_fault_plan::set, [&] { return set(dns_key, sets++ % 2 ? second.get() : first.get()); },
         first.get()},
        // Puts the key back first, past the plan, so that the planned remove
        // has something to refuse to remove.
        {"remove", &dynamic_store_fault_plan::remove,
         [&] { return put_directly(dns_key, original.get()) && remove_key(dns_key); }, original.get()},
    };
    for (const planned &kind : cases) {
        for (int status : {int(kSCStatusFailed), int(kSCStatusNoKey), int(kSCStatusNoStoreServer)}) {
            SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(status));
            ASSERT_TRUE(put_directly(dns_key, original.get()));
            // Makes every round choose the same values: the first set writes `first`, the planned
            // one offers `second`, and the last writes `first` again. After the failure the key
            // must therefore still hold `first`; finding `second` would mean that the refused set
            // had written.
            sets = 0;
            dynamic_store_fault_plan plan = {};
            // The failure is picked through a pointer to member, so one loop serves all four
            // kinds. {2, status} makes the second call of that kind fail with the given status,
            // and the calls before and after it must succeed. kSCStatusNoKey is among the statuses
            // so that a planned failure can also pass for absence.
            plan.*kind.failure = {2, status};
            dynamic_store_install_fault_plan(&plan);
            EXPECT_TRUE(kind.call());
            EXPECT_FALSE(kind.call());
            EXPECT_EQ(SCError(), status);
            EXPECT_TRUE(file_holds(dns_key, kind.held));
            EXPECT_TRUE(kind.call()) << "only the planned call fails";
        }
    }
}

TEST_F(DynamicStore, PlannedSetKeepsAnotherValueOrNothingAndStillSucceeds) {
    auto given = make_dns("1.1.1.1");
    auto kept = make_dns("6.6.6.6");

    dynamic_store_fault_plan plan = {};
    // Counted from 1, like the planned failures: the first set after the plan is installed stores
    // kept_value in place of the caller's value and still reports success. A caller can only find
    // out by reading the key back.
    plan.keep_other_at = 1;
    plan.kept_value = kept.get();
    dynamic_store_install_fault_plan(&plan);
    EXPECT_TRUE(set(dns_key, given.get()));
    EXPECT_EQ(SCError(), kSCStatusOK);
    EXPECT_TRUE(holds(dns_key, kept.get()));
    EXPECT_TRUE(set(dns_key, given.get())) << "only the planned set is changed";
    EXPECT_TRUE(holds(dns_key, given.get()));

    // Keeping nothing removes what was there, and is no failure when nothing was.
    plan.kept_value = nullptr;
    for (bool present_before : {true, false}) {
        SCOPED_TRACE(present_before);
        // Installing restarts the count, so the next set is again the first. On the first pass the
        // key still holds `given` from above; on the second it is already gone, because the first
        // pass removed it.
        dynamic_store_install_fault_plan(&plan);
        EXPECT_TRUE(set(dns_key, given.get()));
        EXPECT_EQ(SCError(), kSCStatusOK);
        EXPECT_TRUE(is_absent(dns_key));
    }
}

// What the callback is to do, and how often it ran. Passed as the plan's untyped context, so it
// must stay alive while that plan is installed.
struct foreign_change {
    CFPropertyListRef new_value;  // none: remove the key
    int calls = 0;
};

// Uses the same public calls as any program, made from inside the caller's copy. The tests below
// check that those calls neither show up in the counts nor change the status of the copy that
// triggered them.
void change_key_as_another_program(SCDynamicStoreRef store, CFStringRef key, void *context) {
    auto *change = static_cast<foreign_change *>(context);
    ++change->calls;
    if (change->new_value != nullptr)
        SCDynamicStoreSetValue(store, key, change->new_value);
    else
        SCDynamicStoreRemoveValue(store, key);
}

TEST_F(DynamicStore, AfterCopyCallbackChangesTheKeyBetweenTwoReadings) {
    auto original = make_dns("1.1.1.1");
    auto foreign = make_dns("6.6.6.6");

    // Absent on the first reading, present on the second; the callback's set
    // must not overwrite the status that tells the first reading was absent.
    foreign_change appear = {foreign.get()};
    dynamic_store_fault_plan plan = {};
    plan.after_copy_at = 1;
    plan.after_copy = change_key_as_another_program;
    plan.after_copy_context = &appear;
    dynamic_store_install_fault_plan(&plan);
    EXPECT_TRUE(is_absent(dns_key));
    EXPECT_TRUE(holds(dns_key, foreign.get()));
    EXPECT_EQ(appear.calls, 1);
    dynamic_store_call_counts counts = dynamic_store_calls_for_testing();
    // is_absent and holds make one copy each. Only the first triggers the callback, so the second
    // reads what the callback left behind.
    EXPECT_EQ(counts.copy, 2u);
    EXPECT_EQ(counts.set, 0u) << "the other program's write is not the caller's";

    // Present on the first reading, gone on the second.
    ASSERT_TRUE(set(dns_key, original.get()));
    foreign_change vanish = {nullptr};
    plan.after_copy_context = &vanish;
    dynamic_store_install_fault_plan(&plan);
    // The caller gets the value as it was read, although the callback has removed the key by the
    // time the copy returns. The next copy is the first to see the removal.
    EXPECT_TRUE(holds(dns_key, original.get()));
    EXPECT_TRUE(is_absent(dns_key));
    EXPECT_EQ(vanish.calls, 1);
    EXPECT_EQ(dynamic_store_calls_for_testing().remove, 0u);
}

TEST_F(DynamicStore, CountsTellWhichCallsWereMadeUntilCleared) {
    dynamic_store_fault_plan plan = {};
    // An empty plan changes no call; it is installed to start the counts here, so the session made
    // in SetUp is not among them.
    dynamic_store_install_fault_plan(&plan);
    auto value = make_dns("1.1.1.1");
    ASSERT_TRUE(set(dns_key, value.get()));
    ASSERT_TRUE(set(dns_key, value.get()));
    copy(dns_key);
    remove_key(dns_key);
    // From here on the key is already gone. These two removes fail, yet they count like the first,
    // which gives the 3 below: calls are counted, not successes.
    remove_key(dns_key);
    remove_key(dns_key);
    cf_ref<CFArrayRef>::adopt(SCDynamicStoreCopyKeyList(session(), CFSTR(".*")));
    cf_ref<SCDynamicStoreRef>::adopt(SCDynamicStoreCreate(nullptr, CFSTR("x"), nullptr, nullptr));

    dynamic_store_call_counts counts = dynamic_store_calls_for_testing();
    EXPECT_EQ(counts.create, 1u);
    EXPECT_EQ(counts.copy, 1u);
    EXPECT_EQ(counts.set, 2u);
    EXPECT_EQ(counts.remove, 3u);
    EXPECT_EQ(counts.list, 1u);

    dynamic_store_clear_hooks_for_testing();
    counts = dynamic_store_calls_for_testing();
    EXPECT_EQ(counts.create + counts.copy + counts.set + counts.remove + counts.list, 0u);
}

TEST_F(DynamicStore, TestRootCanMoveAndRefusesAPathTooLong) {
    ASSERT_TRUE(set(dns_key, kCFBooleanTrue));
    std::string unused = parent_ + "/unused";
    // The new root is never created, so the key set under the old one must read as absent.
    ASSERT_TRUE(dynamic_store_use_root_for_testing(unused.c_str()));
    EXPECT_TRUE(is_absent(dns_key));
    // PATH_MAX includes the terminating zero, so a path of that many characters is one too long.
    std::string too_long(PATH_MAX, 'x');
    EXPECT_FALSE(dynamic_store_use_root_for_testing(too_long.c_str()));
    // Had the refused call put the store back at its first root, the key set at the start would be
    // found here.
    EXPECT_TRUE(is_absent(dns_key)) << "a refused path changes nothing";
}

} // namespace
