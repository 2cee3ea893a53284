#pragma once

#include "dns/service_id.h"
#include "platform/frameworks.h"

// Checks SERVICE-UUID DNS-IP [DNS-IP] (argv[2] onwards) and builds the
// target DNS dictionary. Returns 0 with CANONICAL_ID filled and *TARGET a new
// dictionary the caller owns; otherwise EX_USAGE after the usage text or
// EX_DATAERR after one message, with *TARGET left none.
int validate_dns_arguments(int argc, char **argv, char (&canonical_id)[SERVICE_ID_SIZE],
                           CFDictionaryRef *target);

// True when FIRST, and SECOND unless it is null, are the servers a target
// may name: canonical public IPv4 literals, and the two distinct. An empty
// second argument on the command line is none; mapping it to null is the
// caller's part. Prints nothing.
bool target_addresses_are_acceptable(const char *first, const char *second);

// True when VALUE has exactly the target's shape: ServerAddresses (one or
// two distinct canonical public IPv4 strings) and SearchOrder 5000, nothing
// else. Prints nothing, changes nothing.
bool validate_target_dns(CFTypeRef value);
