// ovrik-dnsctl-session: connects, disconnects or recovers the DNS
// transaction of ovrik-dnsctl through the client library, for helpers
// written as scripts, for the boot job and for support. One line per run
// of the tool or the inspector, then the outcome, which is also the exit
// status.
//
//   ovrik-dnsctl-session [options] connect SERVICE-UUID DNS-IP [DNS-IP]
//   ovrik-dnsctl-session [options] disconnect | recover
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sysexits.h>
#include <unistd.h>

#include <string>

#include "cli/inherited_state.h"
#include "cli/messages.h"
#include "client/ovrik_dnsctl_client.h"
#include "tools/session/command_line.h"
#include "tools/session/escape.h"
#include "tools/session/resource_limits.h"

#ifndef OVRIK_DEFAULT_TOOL_PATH
#error "OVRIK_DEFAULT_TOOL_PATH must name the installed tool"
#endif
#ifndef OVRIK_DEFAULT_STATUS_TOOL_PATH
#error "OVRIK_DEFAULT_STATUS_TOOL_PATH must name the installed inspector"
#endif

namespace {

// A failed write to our own output changes nothing: the outcome is the
// exit status, and the procedure must run to its end whoever still reads.
void write_line(int fd, const std::string &line) { write_fully(fd, line.data(), line.size()); }

void append_number(std::string *out, long value) { out->append(std::to_string(value)); }

void append_text_run(std::string *out, const ovrik_session_run *run) {
    out->append("run ");
    append_number(out, run->number);
    out->append(": ");
    for (size_t i = 0; i < run->argument_count; i++) {
        if (i > 0)
            out->push_back(' ');
        append_escaped_text(out, run->arguments[i]);
    }
    const ovrik_run_result *result = run->result;
    switch (result->kind) {
    case OVRIK_RUN_EXITED:
    case OVRIK_RUN_STATUS_LOST:
        if (result->kind == OVRIK_RUN_EXITED) {
            out->append(": exit ");
            append_number(out, result->status);
        } else {
            out->append(": status lost");
        }
        if (result->stderr_length > 0) {
            out->append(": ");
            append_escaped_text(out, result->stderr_line, result->stderr_length);
        }
        break;
    case OVRIK_RUN_SIGNALLED:
        out->append(": killed by signal ");
        append_number(out, result->status);
        break;
    case OVRIK_RUN_TIMED_OUT: out->append(": timed out"); break;
    case OVRIK_RUN_UNREAPED:
        // Still running, or a zombie, once this line is printed; whoever
        // reads the log may meet it holding the tool's lock.
        out->append(": timed out; killed, but not ended after ");
        append_number(out, OVRIK_RUN_KILL_WAIT_MS);
        out->append(" ms (pid ");
        append_number(out, result->pid);
        out->push_back(')');
        break;
    case OVRIK_RUN_NOT_STARTED:
        out->append(": could not start: ");
        out->append(strerror(result->start_error));
        break;
    }
    // Where quarantine-backup moved a backup is the one record of an old
    // original; the outcome line names only the last such path, and a run
    // that printed one may still have failed afterwards.
    if (run->command == OVRIK_COMMAND_QUARANTINE_BACKUP && result->stdout_length > 0) {
        out->append("; printed: ");
        append_escaped_text(out, result->stdout_line, result->stdout_length);
    }
    if (run->found_quarantined_path != nullptr) {
        out->append("; moved to: ");
        append_escaped_text(out, run->found_quarantined_path);
    }
    out->push_back('\n');
}

void append_json_run(std::string *out, const ovrik_session_run *run) {
    const ovrik_run_result *result = run->result;
    out->append("{\"run\":");
    append_number(out, run->number);
    out->append(",\"argv\":[");
    for (size_t i = 0; i < run->argument_count; i++) {
        if (i > 0)
            out->push_back(',');
        append_json_string(out, run->arguments[i]);
    }
    out->append("],\"exit\":");
    if (result->kind == OVRIK_RUN_EXITED)
        append_number(out, result->status);
    else
        out->append("null");
    out->append(",\"signal\":");
    if (result->kind == OVRIK_RUN_SIGNALLED)
        append_number(out, result->status);
    else
        out->append("null");
    // An unreaped run timed out too; a reader that knows nothing of
    // unreaped_pid still sees the timeout.
    out->append(",\"timed_out\":");
    out->append(result->kind == OVRIK_RUN_TIMED_OUT || result->kind == OVRIK_RUN_UNREAPED ? "true" : "false");
    out->append(",\"status_lost\":");
    out->append(result->kind == OVRIK_RUN_STATUS_LOST ? "true" : "false");
    out->append(",\"unreaped_pid\":");
    if (result->kind == OVRIK_RUN_UNREAPED)
        append_number(out, result->pid);
    else
        out->append("null");
    out->append(",\"stderr\":");
    append_json_string(out, result->stderr_line, result->stderr_length);
    out->append(",\"stdout\":");
    append_json_string(out, result->stdout_line, result->stdout_length);
    out->append(",\"found_quarantined\":");
    if (run->found_quarantined_path != nullptr)
        append_json_string(out, run->found_quarantined_path);
    else
        out->append("null");
    out->append(",\"start_error\":");
    if (result->kind == OVRIK_RUN_NOT_STARTED)
        append_json_string(out, strerror(result->start_error));
    else
        out->append("null");
    out->append("}\n");
}

struct output {
    bool json;
};

void log_run(void *context, const ovrik_session_run *run) {
    std::string line;
    if (static_cast<output *>(context)->json)
        append_json_run(&line, run);
    else
        append_text_run(&line, run);
    write_line(STDOUT_FILENO, line);
}

void print_outcome(bool json, ovrik_session_procedure procedure, ovrik_session_outcome outcome,
                   const char *explanation, const char *quarantined, size_t quarantined_length) {
    std::string line;
    const char *name = ovrik_session_outcome_name(outcome);
    if (json) {
        line.append("{\"outcome\":");
        append_json_string(&line, name);
        line.append(",\"exit\":");
        append_number(&line, outcome);
        line.append(",\"procedure\":");
        append_json_string(&line, ovrik_session_procedure_name(procedure));
        line.append(",\"quarantined\":");
        if (quarantined_length > 0)
            append_json_string(&line, quarantined, quarantined_length);
        else
            line.append("null");
        line.append(",\"explanation\":");
        append_json_string(&line, explanation);
        line.append("}\n");
    } else {
        line.append("outcome: ");
        line.append(name);
        line.append(": ");
        append_escaped_text(&line, explanation);
        if (quarantined_length > 0) {
            line.append("; quarantined: ");
            append_escaped_text(&line, quarantined, quarantined_length);
        }
        line.push_back('\n');
    }
    write_line(STDOUT_FILENO, line);
}

int run_request(const session_request &request, ovrik_session_config *config) {
    output out{request.json};
    config->log = log_run;
    config->log_context = &out;
    ovrik_session_result result;
    int done = -1;
    switch (request.procedure) {
    case OVRIK_SESSION_CONNECT:
        done = ovrik_session_connect(config, request.service, request.dns1, request.dns2, &result);
        break;
    case OVRIK_SESSION_DISCONNECT: done = ovrik_session_disconnect(config, &result); break;
    case OVRIK_SESSION_RECOVER: done = ovrik_session_recover(config, &result); break;
    case OVRIK_SESSION_FORGET_TARGET: done = ovrik_session_forget_target(config, &result); break;
    }
    if (done != 0) {
        write_line(STDERR_FILENO, SESSION_USAGE);
        return EX_USAGE;
    }
    print_outcome(request.json, request.procedure, result.outcome, result.explanation, result.quarantined_path,
                  result.quarantined_length);
    return result.outcome;
}

} // namespace

int main(int argc, char **argv) {
    // Before anything opens or writes: our output must not land in a file
    // the tool opens, nor a caller's closed pipe take the outcome away.
    if (!reset_inherited_process_state())
        return EX_OSERR;
    // The tool's runs inherit our limits, and a caller's low file size or
    // descriptor limit would fail every snapshot. One that cannot be
    // raised shows in the run that meets it.
    raise_soft_resource_limits();
    // A SIGCHLD ignored by whoever started us would let the system reap the
    // tool's runs, and every status would be lost.
    signal(SIGCHLD, SIG_DFL);
    ovrik_session_config config;
    ovrik_session_config_init(&config);
    config.tool_path = OVRIK_DEFAULT_TOOL_PATH;
    config.status_tool_path = OVRIK_DEFAULT_STATUS_TOOL_PATH;
    session_request request;
    if (!parse_command_line(argc, argv, &request, &config)) {
        write_line(STDERR_FILENO, SESSION_USAGE);
        return EX_USAGE;
    }
    if (const char *reason = refused_arguments(request)) {
        write_line(STDERR_FILENO, std::string(reason) + "\n" + SESSION_USAGE);
        return EX_USAGE;
    }
    // The tool refuses anyone but root; refusing here too keeps a program
    // that runs what --tool names from ever running it with privileges it
    // was not started with (installed set-user-ID by mistake, say).
    if (getuid() != 0 || geteuid() != 0) {
        print_outcome(request.json, request.procedure, OVRIK_SESSION_NEEDS_ADMINISTRATOR,
                      "this program is reserved for root (real and effective user id 0); nothing was run", "", 0);
        return OVRIK_SESSION_NEEDS_ADMINISTRATOR;
    }
    return run_request(request, &config);
}
