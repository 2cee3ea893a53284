// The hash behind dictionary lookups and the serialiser's string sharing.
#pragma once

#include <stddef.h>
#include <stdint.h>

// SipHash-1-3 of `bytes` under a key drawn at random on first use, so that
// keys crafted to collide cannot turn a large dictionary into a linear scan.
uint64_t cf_keyed_hash(const uint8_t *bytes, size_t length);
