// The session program's command line.
#pragma once

#include "client/ovrik_dnsctl_client.h"

struct session_request {
    ovrik_session_procedure procedure = OVRIK_SESSION_RECOVER;
    bool json = false;
    // connect only; dns2 may be null, and is when it was given empty.
    const char *service = nullptr;
    const char *dns1 = nullptr;
    const char *dns2 = nullptr;
};

// Reads ARGV into *REQUEST and *CONFIG (which holds the defaults on entry).
// False when the command line is wrong: an unknown option, an option
// without its value, a relative path, a number out of range, no procedure
// or the wrong number of its arguments.
bool parse_command_line(int argc, char **argv, session_request *request, ovrik_session_config *config);

// Null when REQUEST names a service and servers that the tool accepts (for
// connect; any other procedure takes none); otherwise the reason, a static
// line without its newline. Checked by the tool's own rules, so that a
// caller's typo ends as a usage error here instead of as a status from the
// tool that the procedures must read as a broken installation.
const char *refused_arguments(const session_request &request);

extern const char SESSION_USAGE[];
