// The exit statuses the tool uses, and no others (BSD sysexits).
#pragma once

#include <sysexits.h>

// target-matches only: the target is not in force. Not a failure, so it
// carries no message.
constexpr int EXIT_TARGET_NOT_IN_FORCE = 1;
