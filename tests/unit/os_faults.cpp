#include "os_faults.h"

#include <errno.h>

os_fault_plans faults;

namespace {

// True when this call must fail; errno is then set.
bool staged_failure(fault_plan &plan) {
    ++plan.calls;
    if (plan.interruptions > 0) {
        --plan.interruptions;
        errno = EINTR;
        return true;
    }
    if (plan.fail_at != 0 && plan.calls == plan.fail_at) {
        errno = plan.error;
        return true;
    }
    return false;
}

#define FAULTABLE(name, result, params, args) \
    result faulty_##name params { return staged_failure(faults.name) ? -1 : os_system.name args; }

FAULTABLE(openat, int, (int d, const char *p, int f, mode_t m), (d, p, f, m))
FAULTABLE(fstat, int, (int fd, struct stat *s), (fd, s))
FAULTABLE(fstatat, int, (int d, const char *p, struct stat *s, int f), (d, p, s, f))
FAULTABLE(mkdirat, int, (int d, const char *p, mode_t m), (d, p, m))
FAULTABLE(fchown, int, (int fd, uid_t u, gid_t g), (fd, u, g))
FAULTABLE(fchmod, int, (int fd, mode_t m), (fd, m))
FAULTABLE(fsync, int, (int fd), (fd))
FAULTABLE(flock, int, (int fd, int op), (fd, op))
FAULTABLE(unlinkat, int, (int d, const char *p, int f), (d, p, f))
FAULTABLE(rename_exclusive, int, (int d, const char *a, const char *b), (d, a, b))
FAULTABLE(clock_realtime, int, (struct timespec *t), (t))

// The count that this call may move under its plan: the calls cycle through
// every limit from 1 up, so that a buffer is split at every offset a loop
// could get wrong.
size_t transfer_length(const fault_plan &plan, size_t asked) {
    if (plan.short_transfers <= 0)
        return asked;
    size_t limit = 1 + static_cast<size_t>((plan.calls - 1) % plan.short_transfers);
    return asked < limit ? asked : limit;
}

ssize_t faulty_read(int fd, void *buffer, size_t length) {
    if (staged_failure(faults.read))
        return -1;
    return os_system.read(fd, buffer, transfer_length(faults.read, length));
}

ssize_t faulty_write(int fd, const void *buffer, size_t length) {
    if (staged_failure(faults.write))
        return -1;
    return os_system.write(fd, buffer, transfer_length(faults.write, length));
}

// A close that fails has still released the descriptor, as on the real
// system; only the result says otherwise.
int faulty_close(int fd) {
    if (!staged_failure(faults.close))
        return os_system.close(fd);
    int cause = errno;
    if (cause != EINTR)
        os_system.close(fd);
    errno = cause;
    return -1;
}

int faulty_full_sync(int fd) {
    if (staged_failure(faults.full_sync))
        return -1;
    return faults.full_sync_supported ? 0 : os_system.full_sync(fd);
}

uint32_t faulty_random32() {
    if (faults.random_values == nullptr)
        return os_system.random32();
    int index = faults.random_calls < faults.random_count ? faults.random_calls : faults.random_count - 1;
    ++faults.random_calls;
    return faults.random_values[index];
}

} // namespace

void os_fault_test::SetUp() {
    faults = os_fault_plans{};
    os = os_calls{faulty_openat,  faulty_close,    faulty_read,     faulty_write,  faulty_fstat,
                  faulty_fstatat, faulty_mkdirat,  faulty_fchown,   faulty_fchmod, faulty_fsync,
                  faulty_full_sync, faulty_flock,  faulty_unlinkat, faulty_rename_exclusive, faulty_clock_realtime,
                  faulty_random32};
}

void os_fault_test::TearDown() { os = os_system; }
