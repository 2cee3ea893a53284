// The session is a value of the property-list substitute's custom kind, so
// that CFRetain, CFRelease and the live-value count treat it like any other.
#include "platform/linux/dynamic_store_session.h"

#include "platform/linux/cf_object.h"

#include <errno.h>
#include <stdlib.h>

struct ovrik_dynamic_store : cf_custom_object {};

namespace {

void finalize_session(cf_custom_object *object) { free(static_cast<ovrik_dynamic_store *>(object)); }

constexpr CFTypeID session_type_id = 64;
constexpr cf_custom_class session_class = {session_type_id, finalize_session};

} // namespace

SCDynamicStoreRef create_store_session(void) {
    auto *session = static_cast<ovrik_dynamic_store *>(calloc(1, sizeof(ovrik_dynamic_store)));
    if (session == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    cf_custom_object_init(session, &session_class);
    return session;
}
