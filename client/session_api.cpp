// The library's entry points: a checked configuration in, one procedure
// run, a typed outcome out.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "client/session.h"

namespace ovrik_client {
namespace {

// The public calls that run something share drive, which completes the configuration, waits for
// the procedure lock, runs the procedure or clears the target record, and turns the inner STATUS_
// value into the public outcome. The return value tells only whether the arguments were accepted:
// -1 with EINVAL leaves the result untouched, while 0 means that the outcome and its explanation
// are in the result, even when the lock was never taken. The session lives on drive's stack and
// only borrows the caller's strings.
constexpr unsigned MAXIMUM_ATTEMPTS = 1000;
constexpr unsigned MAXIMUM_DELAY_MS = 3600000;
// One day, which also bounds the lock wait; it fits a 32-bit long, so the narrowing cast in enter
// loses nothing.
constexpr long MAXIMUM_PROCEDURE_MS = 86400000;

void sleep_for(void *, unsigned milliseconds) {
    // The nanosecond part must stay below one second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the time left back into pause, so a signal does not shorten the wait or
    // start it afresh.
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
    // Defaults go into the copy; the caller's structure keeps its nulls, which drive looks at
    // later.
    if (config->sleep == nullptr)
        config->sleep = sleep_for;
    if (config->run == nullptr)
        config->run = run_for_real;
    // Zero attempts are refused, but zero delays and deadlines pass. A maximum delay below the
    // initial one is accepted too: with 5000 and 2000, back_off_ms pauses 2000 each time.
    return is_absolute(config->tool_path) && is_absolute(config->status_tool_path) && config->attempts >= 1 &&
           config->attempts <= MAXIMUM_ATTEMPTS && config->initial_delay_ms <= MAXIMUM_DELAY_MS &&
           config->maximum_delay_ms <= MAXIMUM_DELAY_MS && config->deadline_ms >= 0 &&
           config->deadline_ms <= OVRIK_RUN_DEADLINE_MAX_MS && config->lock_wait_ms >= 0 &&
           config->lock_wait_ms <= MAXIMUM_PROCEDURE_MS && config->procedure_deadline_ms >= 0 &&
           config->procedure_deadline_ms <= MAXIMUM_PROCEDURE_MS &&
           (config->state_directory == nullptr || is_absolute(config->state_directory));
}

// Must read the same clock as the procedure loop, which compares its own reading with the
// deadline_at computed here. Setting the wall clock does not move the deadline.
long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Hands the outcome back unchanged, so a caller can explain and return in one statement. Text too
// long for the explanation is cut.
__attribute__((format(printf, 3, 4))) int finish_early(ovrik_session_result *result, int outcome, const char *format,
                                                       ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(result->explanation, sizeof result->explanation, format, arguments);
    va_end(arguments);
    return outcome;
}

// Opens the state directory and takes the procedure lock within the wait
// (and within the procedure's own bound), or says why nothing can run: an
// outcome, with the explanation in the result, or STATUS_REACHED with
// *DIRECTORY and *LOCK open for the caller to close.
int enter(session *state, int *directory, int *lock) {
    const ovrik_session_config *config = state->config;
    ovrik_session_result *result = state->result;
    *directory = open_session_directory(config->state_directory);
    if (*directory < 0) {
        int cause = errno;
        return finish_early(result, cause == EPERM ? STATUS_NEEDS_ADMINISTRATOR : STATUS_UNAVAILABLE,
                            "the state directory could not be opened safely (%s); nothing was run%s",
                            strerror(cause), cause == EPERM ? "" : "; run again later");
    }
    long wait_ms = config->lock_wait_ms;
    // Waiting for the lock may not outlast the procedure: with 60000 ms left and a configured wait
    // of 600000, the wait becomes about 60000. The message below prints this shortened figure.
    if (state->deadline_at >= 0 && state->deadline_at - monotonic_ms() < wait_ms)
        wait_ms = static_cast<long>(state->deadline_at - monotonic_ms());
    *lock = take_procedure_lock(*directory, wait_ms);
    if (*lock >= 0)
        return STATUS_REACHED;
    // Saved before close, which may change errno; the choice of outcome below depends on it.
    int cause = errno;
    close(*directory);
    *directory = -1;
    if (cause == EWOULDBLOCK)
        return finish_early(result, STATUS_UNAVAILABLE, "another procedure (the boot job's, the helper's or a "
                                                        "script's) held the procedure lock for the whole wait of %ld "
                                                        "ms; nothing was run; run again later", wait_ms);
    return finish_early(result, cause == EPERM ? STATUS_NEEDS_ADMINISTRATOR : STATUS_UNAVAILABLE,
                        "the procedure lock (%s) could not be taken (%s); nothing was run%s", PROCEDURE_LOCK_NAME,
                        strerror(cause), cause == EPERM ? "" : "; run again later");
}

// Any status without a case of its own goes to the administrator, so an unexpected number cannot
// read as success.
ovrik_session_outcome outcome_of(int status) {
    switch (status) {
    case STATUS_REACHED: return OVRIK_SESSION_REACHED;
    case STATUS_SUPERSEDED: return OVRIK_SESSION_SUPERSEDED;
    case STATUS_UNAVAILABLE: return OVRIK_SESSION_UNAVAILABLE;
    default: return OVRIK_SESSION_NEEDS_ADMINISTRATOR;
    }
}

// The administrator's clearing of the record, under the lock like a
// procedure, so that it never lands in the middle of one.
int forget_target(session *state) {
    if (remove_target_record(state->directory))
        return finish_early(state->result, STATUS_REACHED, "the session's target record is removed (or was not "
                                                           "there)");
    return finish_early(state->result, STATUS_UNAVAILABLE, "the session's target record could not be removed (%s); "
                                                           "run again later", strerror(errno));
}

int refuse() {
    errno = EINVAL;
    return -1;
}

// Runs PROCEDURE (or, with FORGET, the record's clearing) under the
// procedure lock, from the lock's wait to the outcome.
int drive(const ovrik_session_config *given, procedure_id procedure, bool forget, const char *service,
          const char *dns1, const char *dns2, ovrik_session_result *result) {
    ovrik_session_config config;
    // The result is checked before anything is written to it, and a refused configuration leaves
    // it as it was.
    if (result == nullptr || !complete_config(given, &config))
        return refuse();
    // The run counter starts from zero and the explanation as an empty string.
    memset(result, 0, sizeof *result);
    session state;
    state.config = &config;
    state.service = service;
    state.dns1 = dns1;
    state.dns2 = dns2;
    state.result = result;
    // Asks the caller's structure, because config.run has been filled in by now and is not null.
    state.check_programs = given->run == nullptr;
    // The clock starts before the lock wait, so waiting uses up the bound: with the defaults, a
    // full wait of 600000 ms leaves 300000 of 900000 for the steps.
    if (config.procedure_deadline_ms > 0)
        state.deadline_at = monotonic_ms() + config.procedure_deadline_ms;
    int directory = -1, lock = -1;
    int outcome = enter(&state, &directory, &lock);
    // Here STATUS_REACHED means only that both descriptors are open; on any other value enter has
    // left none to close.
    if (outcome == STATUS_REACHED) {
        state.directory = directory;
        outcome = forget ? forget_target(&state) : run_procedure(&state, procedure);
        // Closing the lock's descriptor releases it.
        close(lock);
        close(directory);
        // The last chance to reap, since the list ends with this call; the pids still on it are
        // handed to the caller in the explanation.
        reap_leftovers(&state);
        for (size_t i = 0; i < state.unreaped_count; i++) {
            size_t used = strlen(result->explanation);
            snprintf(result->explanation + used, sizeof result->explanation - used,
                     "; a run killed at its deadline (pid %ld) had not ended and is the caller's to reap",
                     static_cast<long>(state.unreaped[i]));
        }
    }
    result->outcome = outcome_of(outcome);
    return 0;
}

} // namespace
} // namespace ovrik_client

extern "C" {

// Both program paths stay null and must be set by the caller, or drive refuses the configuration.
// A null sleep, runner or state directory is accepted.
void ovrik_session_config_init(ovrik_session_config *config) {
    if (config == nullptr)
        return;
    memset(config, 0, sizeof *config);
    // Eight runs of a step allow seven retries; with the delays below they pause 1, 2, 4, 8, 16,
    // 32 and 32 seconds, 95 in all.
    config->attempts = 8;
    config->initial_delay_ms = 1000;
    config->maximum_delay_ms = 32000;
    config->deadline_ms = 120000;
    config->lock_wait_ms = 600000;
    config->procedure_deadline_ms = 900000;
}

// Only dns2 may be null; it is then left out of the tool's arguments.
int ovrik_session_connect(const ovrik_session_config *config, const char *service, const char *dns1,
                          const char *dns2, ovrik_session_result *result) {
    if (service == nullptr || dns1 == nullptr)
        return ovrik_client::refuse();
    return ovrik_client::drive(config, ovrik_client::procedure_id::CONNECT, false, service, dns1, dns2, result);
}

int ovrik_session_disconnect(const ovrik_session_config *config, ovrik_session_result *result) {
    return ovrik_client::drive(config, ovrik_client::procedure_id::DISCONNECT, false, nullptr, nullptr, nullptr,
                               result);
}

int ovrik_session_recover(const ovrik_session_config *config, ovrik_session_result *result) {
    return ovrik_client::drive(config, ovrik_client::procedure_id::RECOVER, false, nullptr, nullptr, nullptr, result);
}

// RECOVER only fills the parameter: with forget set, drive runs no procedure.
int ovrik_session_forget_target(const ovrik_session_config *config, ovrik_session_result *result) {
    return ovrik_client::drive(config, ovrik_client::procedure_id::RECOVER, true, nullptr, nullptr, nullptr, result);
}

// The names are string literals, not to be freed; a value outside the enumeration gives null.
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
    case OVRIK_SESSION_FORGET_TARGET: return "forget-target";
    }
    return nullptr;
}

} // extern "C"
