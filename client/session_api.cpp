// The library's entry points: a checked configuration in, one procedure
// run, a typed outcome out.
#include <errno.h>
#include <string.h>
#include <time.h>

#include "client/session.h"

namespace ovrik_client {
namespace {

constexpr unsigned MAXIMUM_ATTEMPTS = 1000;
constexpr unsigned MAXIMUM_DELAY_MS = 3600000;

void sleep_for(void *, unsigned milliseconds) {
    timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

int run_for_real(void *, const char *path, const char *const argv[], long deadline_ms, ovrik_run_result *result) {
    return ovrik_run_command(path, argv, deadline_ms, result);
}

bool is_absolute(const char *path) { return path != nullptr && path[0] == '/'; }

// The configuration with the real sleep and runner where none is given;
// false when it cannot drive a procedure.
bool complete_config(const ovrik_session_config *given, ovrik_session_config *config) {
    if (given == nullptr)
        return false;
    *config = *given;
    if (config->sleep == nullptr)
        config->sleep = sleep_for;
    if (config->run == nullptr)
        config->run = run_for_real;
    return is_absolute(config->tool_path) && is_absolute(config->status_tool_path) && config->attempts >= 1 &&
           config->attempts <= MAXIMUM_ATTEMPTS && config->initial_delay_ms <= MAXIMUM_DELAY_MS &&
           config->maximum_delay_ms <= MAXIMUM_DELAY_MS && config->deadline_ms >= 0 &&
           config->deadline_ms <= OVRIK_RUN_DEADLINE_MAX_MS;
}

int refuse() {
    errno = EINVAL;
    return -1;
}

int drive(const ovrik_session_config *given, procedure_id procedure, const char *service, const char *dns1,
          const char *dns2, ovrik_session_result *result) {
    ovrik_session_config config;
    if (result == nullptr || !complete_config(given, &config))
        return refuse();
    memset(result, 0, sizeof *result);
    session state;
    state.config = &config;
    state.service = service;
    state.dns1 = dns1;
    state.dns2 = dns2;
    state.result = result;
    switch (run_procedure(&state, procedure)) {
    case STATUS_REACHED: result->outcome = OVRIK_SESSION_REACHED; break;
    case STATUS_SUPERSEDED: result->outcome = OVRIK_SESSION_SUPERSEDED; break;
    case STATUS_UNAVAILABLE: result->outcome = OVRIK_SESSION_UNAVAILABLE; break;
    default: result->outcome = OVRIK_SESSION_NEEDS_ADMINISTRATOR; break;
    }
    return 0;
}

} // namespace
} // namespace ovrik_client

extern "C" {

void ovrik_session_config_init(ovrik_session_config *config) {
    if (config == nullptr)
        return;
    memset(config, 0, sizeof *config);
    config->attempts = 8;
    config->initial_delay_ms = 1000;
    config->maximum_delay_ms = 32000;
    config->deadline_ms = 120000;
}

int ovrik_session_connect(const ovrik_session_config *config, const char *service, const char *dns1,
                          const char *dns2, ovrik_session_result *result) {
    if (service == nullptr || dns1 == nullptr)
        return ovrik_client::refuse();
    return ovrik_client::drive(config, ovrik_client::procedure_id::CONNECT, service, dns1, dns2, result);
}

int ovrik_session_disconnect(const ovrik_session_config *config, ovrik_session_result *result) {
    return ovrik_client::drive(config, ovrik_client::procedure_id::DISCONNECT, nullptr, nullptr, nullptr, result);
}

int ovrik_session_recover(const ovrik_session_config *config, ovrik_session_result *result) {
    return ovrik_client::drive(config, ovrik_client::procedure_id::RECOVER, nullptr, nullptr, nullptr, result);
}

const char *ovrik_session_outcome_name(ovrik_session_outcome outcome) {
    switch (outcome) {
    case OVRIK_SESSION_REACHED: return "reached";
    case OVRIK_SESSION_SUPERSEDED: return "superseded";
    case OVRIK_SESSION_UNAVAILABLE: return "unavailable";
    case OVRIK_SESSION_NEEDS_ADMINISTRATOR: return "needs-administrator";
    }
    return nullptr;
}

const char *ovrik_session_procedure_name(ovrik_session_procedure procedure) {
    switch (procedure) {
    case OVRIK_SESSION_CONNECT: return "connect";
    case OVRIK_SESSION_DISCONNECT: return "disconnect";
    case OVRIK_SESSION_RECOVER: return "recover";
    }
    return nullptr;
}

} // extern "C"
