// The dynamic store's session value. Internal to the store substitute.
#pragma once

#include "platform/linux/systemconfiguration.h"

// A new session with one reference, released with CFRelease and counted in
// ovrik_cf_live_values like any value; none (errno ENOMEM) when memory is
// short. A session holds nothing: every operation opens the store afresh,
// so one session sees what other processes wrote a moment ago.
SCDynamicStoreRef create_store_session(void);
