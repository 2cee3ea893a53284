#pragma once

#include <stddef.h>

// 36 characters and a terminating zero.
constexpr size_t SERVICE_ID_SIZE = 37;

// Checks a service UUID and writes its canonical form (upper-case hex
// digits, hyphens at 8, 13, 18 and 23) into CANONICAL. False for none, a
// wrong length or any other character; CANONICAL is then unspecified.
bool normalize_service_id(const char *text, char (&canonical)[SERVICE_ID_SIZE]);
