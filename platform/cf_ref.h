// A single owner for one CoreFoundation reference, so that "released exactly
// once on every path" holds by construction. Taking over a Create/Copy result
// (`adopt`) and keeping a borrowed Get result (`retain`) are spelled
// differently on purpose: the call site shows which rule it follows.
#pragma once

#include "platform/frameworks.h"

template <typename Ref>
class cf_ref {
public:
    cf_ref() = default;
    ~cf_ref() { reset(); }
    cf_ref(const cf_ref &) = delete;
    cf_ref &operator=(const cf_ref &) = delete;
    cf_ref(cf_ref &&other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
    cf_ref &operator=(cf_ref &&other) noexcept {
        if (this != &other) {
            reset();
            ref_ = other.ref_;
            other.ref_ = nullptr;
        }
        return *this;
    }

    // Takes over a reference the caller already owns (a Create or Copy
    // result); none is allowed and stays none.
    static cf_ref adopt(Ref ref) {
        cf_ref owner;
        owner.ref_ = ref;
        return owner;
    }
    // Keeps a borrowed reference (a Get result) alive by retaining it.
    static cf_ref retain(Ref ref) {
        cf_ref owner;
        owner.ref_ = ref ? static_cast<Ref>(const_cast<void *>(CFRetain(ref))) : nullptr;
        return owner;
    }

    Ref get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

    // Gives the reference up to the caller, who now owns it.
    Ref release() {
        Ref ref = ref_;
        ref_ = nullptr;
        return ref;
    }
    void reset() {
        if (ref_)
            CFRelease(ref_);
        ref_ = nullptr;
    }

private:
    Ref ref_ = nullptr;
};
