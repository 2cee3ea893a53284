// The one place that chooses between Apple's frameworks and our substitutes.
// Tool code includes this and calls the documented CoreFoundation and
// SystemConfiguration API; the same sources build on both platforms.
#pragma once

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>
#else
#include "platform/linux/corefoundation.h"
#include "platform/linux/systemconfiguration.h"
#endif
