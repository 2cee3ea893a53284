#include "tools/session/resource_limits.h"

#include <limits.h>
#include <sys/resource.h>

namespace {

// Raises RESOURCE's soft limit to CEILING, or to its hard limit when that
// is lower; a soft limit already there is left alone.
bool raise_soft_limit(int resource, rlim_t ceiling) {
    rlimit limits;
    if (getrlimit(resource, &limits) != 0)
        return false;
    // RLIM_INFINITY is the largest value on both systems.
    rlim_t wanted = limits.rlim_max < ceiling ? limits.rlim_max : ceiling;
    if (limits.rlim_cur >= wanted)
        return true;
    limits.rlim_cur = wanted;
    return setrlimit(resource, &limits) == 0;
}

} // namespace

bool raise_soft_resource_limits() {
    // Darwin refuses a descriptor limit above OPEN_MAX, whatever the hard
    // limit says.
#ifdef __APPLE__
    constexpr rlim_t most_descriptors = OPEN_MAX;
#else
    constexpr rlim_t most_descriptors = RLIM_INFINITY;
#endif
    const int unbounded[] = {RLIMIT_FSIZE, RLIMIT_AS, RLIMIT_DATA, RLIMIT_CPU, RLIMIT_NPROC};
    bool raised = true;
    for (int resource : unbounded)
        raised = raise_soft_limit(resource, RLIM_INFINITY) && raised;
    raised = raise_soft_limit(RLIMIT_NOFILE, most_descriptors) && raised;
    raised = raise_soft_limit(RLIMIT_STACK, 8 * 1024 * 1024) && raised;
    return raised;
}
