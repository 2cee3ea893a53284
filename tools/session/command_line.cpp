/*
 * Turns the words of argv into a request and settings in two passes. parse_command_line applies
 * leading options to the config as it meets them, then matches the procedure word together with
 * its argument count. refused_arguments then checks the content of a connect request, so it must
 * run after a successful parse. The request's strings point into argv, and a failed parse may
 * leave the request and the config partly changed.
 */
#include "tools/session/command_line.h"

#include <string.h>

#include "dns/service_id.h"
#include "dns/target_dns.h"

// The ranges printed here are written again in apply_option, so a changed limit must be changed in
// both places.
const char SESSION_USAGE[] =
    "usage:\n"
    "  ovrik-dnsctl-session [options] connect SERVICE-UUID DNS-IP [DNS-IP]\n"
    "  ovrik-dnsctl-session [options] disconnect\n"
    "  ovrik-dnsctl-session [options] recover\n"
    "  ovrik-dnsctl-session [options] forget-target\n"
    "options: --json, --tool PATH, --status-tool PATH, --attempts N (1-1000),\n"
    "  --retry-delay-ms MS (0-3600000), --deadline-ms MS (0 for none, at most 86400000),\n"
    "  --lock-wait-ms MS (0-86400000), --procedure-deadline-ms MS (0 for none, at most 86400000)\n";

namespace {

// A decimal number from MINIMUM to MAXIMUM, digits only.
bool parse_number(const char *text, unsigned long minimum, unsigned long maximum, unsigned long *value) {
    // Without this test an empty value would skip the loop and pass as 0 wherever the minimum is
    // 0.
    if (text[0] == '\0')
        return false;
    unsigned long number = 0;
    for (const char *c = text; *c != '\0'; c++) {
        // Testing the number before it grows keeps it below ten times the maximum plus ten, so
        // long input cannot wrap around into range. With a maximum of 1000, "99999" stops at its
        // fifth digit, when the number is 9999.
        if (*c < '0' || *c > '9' || number > maximum)
            return false;
        number = number * 10 + static_cast<unsigned long>(*c - '0');
    }
    // The loop can end one digit too far: "10000" against 1000 passes every test above and is
    // refused only here.
    if (number < minimum || number > maximum)
        return false;
    *value = number;
    return true;
}

// Applies the option NAME with VALUE; false when either is wrong.
bool apply_option(const char *name, const char *value, ovrik_session_config *config) {
    unsigned long number = 0;
    if (strcmp(name, "--tool") == 0 || strcmp(name, "--status-tool") == 0) {
        // A root program runs what it is told to by absolute path only; a
        // relative one would depend on wherever it was started.
        if (value[0] != '/')
            return false;
        if (strcmp(name, "--tool") == 0)
            config->tool_path = value;
        else
            config->status_tool_path = value;
        return true;
    }
    // Name and number are tested together, so a bad number matches no later option either and ends
    // at the final false.
    if (strcmp(name, "--attempts") == 0 && parse_number(value, 1, 1000, &number)) {
        config->attempts = static_cast<unsigned>(number);
        return true;
    }
    if (strcmp(name, "--retry-delay-ms") == 0 && parse_number(value, 0, 3600000, &number)) {
        config->initial_delay_ms = static_cast<unsigned>(number);
        // Keeps the maximum delay from falling below the initial one: a maximum of 2000 becomes
        // 5000 when 5000 is asked for, but stays 2000 for 500.
        if (config->maximum_delay_ms < number)
            config->maximum_delay_ms = static_cast<unsigned>(number);
        return true;
    }
    if (strcmp(name, "--deadline-ms") == 0 && parse_number(value, 0, OVRIK_RUN_DEADLINE_MAX_MS, &number)) {
        config->deadline_ms = static_cast<long>(number);
        return true;
    }
    if (strcmp(name, "--lock-wait-ms") == 0 && parse_number(value, 0, 86400000, &number)) {
        config->lock_wait_ms = static_cast<long>(number);
        return true;
    }
    if (strcmp(name, "--procedure-deadline-ms") == 0 && parse_number(value, 0, 86400000, &number)) {
        config->procedure_deadline_ms = static_cast<long>(number);
        return true;
    }
    return false;
}

} // namespace

bool parse_command_line(int argc, char **argv, session_request *request, ovrik_session_config *config) {
    int at = 1;
    // Options end at the first word without "--"; in "disconnect --json" the last word counts as
    // an argument and the line is refused.
    while (at < argc && strncmp(argv[at], "--", 2) == 0) {
        if (strcmp(argv[at], "--json") == 0) {
            request->json = true;
            at++;
            continue;
        }
        // The next word is taken as the value whatever it looks like, so "--tool --json" fails for
        // want of a leading slash.
        if (at + 1 >= argc || !apply_option(argv[at], argv[at + 1], config))
            return false;
        at += 2;
    }
    if (at >= argc)
        return false;
    const char *word = argv[at++];
    int left = argc - at;
    if (strcmp(word, "connect") == 0 && (left == 2 || left == 3)) {
        request->procedure = OVRIK_SESSION_CONNECT;
        request->service = argv[at];
        request->dns1 = argv[at + 1];
        // The tool reads an empty second address as none; passing none
        // makes the same target and keeps an empty word out of the runs.
        request->dns2 = (left == 3 && argv[at + 2][0] != '\0') ? argv[at + 2] : nullptr;
        return true;
    }
    if (strcmp(word, "disconnect") == 0 && left == 0) {
        request->procedure = OVRIK_SESSION_DISCONNECT;
        return true;
    }
    if (strcmp(word, "recover") == 0 && left == 0) {
        request->procedure = OVRIK_SESSION_RECOVER;
        return true;
    }
    if (strcmp(word, "forget-target") == 0 && left == 0) {
        request->procedure = OVRIK_SESSION_FORGET_TARGET;
        return true;
    }
    return false;
}

const char *refused_arguments(const session_request &request) {
    if (request.procedure != OVRIK_SESSION_CONNECT)
        return nullptr;
    // Needed only for the check: the request keeps the service as it was typed.
    char canonical[SERVICE_ID_SIZE];
    if (!normalize_service_id(request.service, canonical))
        return "ovrik-dnsctl-session: invalid network service UUID";
    if (!target_addresses_are_acceptable(request.dns1, request.dns2))
        return "ovrik-dnsctl-session: DNS addresses must be distinct canonical public IPv4 literals";
    return nullptr;
}
