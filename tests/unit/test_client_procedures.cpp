// The helper's procedures, driven by a scripted runner: each case lists the
// runs the procedure must make, in order, with what each answers, and the
// outcome it must reach. A run the script does not expect fails the case,
// so a quarantine on a passing error or a retry too many shows at once.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/ovrik_dnsctl_client.h"

namespace {

// play() stands in for the runner, so these two paths are never executed. They are only compared
// and recorded, and they are absolute because a relative tool path is refused with EINVAL.
constexpr char TOOL[] = "/opt/test/libexec/ovrik-dnsctl";
// play() recognises the inspector by this path alone, since the inspector's first argument is
// --json and not a command word.
constexpr char STATUS_TOOL[] = "/opt/test/sbin/ovrik-dnsctl-status";
// What the scripted quarantine-backup prints on its standard output, with no newline at the end. A
// result that reports a quarantine must hold exactly these bytes, and its length must be their
// strlen.
constexpr char QUARANTINED[] = "/Library/Application Support/OVRIK VPN/state/dns-original.quarantine.1.000000001.0000abcd.plist";

// The inspector's --json reports, as it prints them.
constexpr char STATE_C[] = "{\"state\":\"C\",\"state_name\":\"target in force\",\"service_id\":\"0F2E6D2A-5C3B-4E6A-"
                           "9D2B-7A1C3E5F7B9D\",\"original_exists\":true,\"original\":{},\"target\":{},"
                           "\"current_exists\":true,\"current\":{},\"backup_problem\":null}";
// The one report that lets a repeated 78 lead to quarantine-backup.
// OnlyAWholeMalformedReportLeadsToQuarantine builds its near misses by cutting this text at byte
// 12 and at the service_id and original_exists keys, so a change to the wording or to the order of
// the keys must be carried over there.
constexpr char STATE_E_MALFORMED[] = "{\"state\":\"E\",\"state_name\":\"unsafe or malformed backup\",\"service_id\":null,"
                                     "\"original_exists\":null,\"original\":null,\"target\":null,\"current_exists\":"
                                     "null,\"current\":null,\"backup_problem\":\"malformed\"}";
// Differs from the malformed report only in its last value, yet it leads elsewhere: the outcome is
// still an administrator's matter, but no quarantine-backup may follow.
constexpr char STATE_E_UNSAFE[] = "{\"state\":\"E\",\"state_name\":\"unsafe or malformed backup\",\"service_id\":null,"
                                  "\"original_exists\":null,\"original\":null,\"target\":null,\"current_exists\":"
                                  "null,\"current\":null,\"backup_problem\":\"unsafe\"}";

// One expected run: the command word ("status" for the inspector) and what
// it gives.
struct scripted_run {
    // Compared with the tool's first argument. Only this word is matched, so a script row says
    // nothing about the arguments after it.
    std::string command;
    // Decides how status is read: an exit status for an exited run, a signal number for a
    // signalled one, an errno value for one that did not start.
    ovrik_run_kind kind = OVRIK_RUN_EXITED;
    // For a run that did not start, play() hands this on as start_error and leaves the result's
    // own status at zero.
    int status = 0;
    // Copied with its terminating nul into the result's stdout_line. For quarantine-backup it is
    // the path the backup was moved to, and empty when there was no backup to move.
    std::string out;
    std::string err;
};

// Gives an exited run with nothing on standard error. Most rows leave out empty; quarantine-backup
// rows pass QUARANTINED there.
scripted_run ran(const char *command, int status, const char *out = "") {
    return {command, OVRIK_RUN_EXITED, status, out, ""};
}
// Carries status 0, so a procedure that looked at the status without looking at the kind would
// take this run for a success.
scripted_run timed_out(const char *command) { return {command, OVRIK_RUN_TIMED_OUT, 0, "", ""}; }
// The 9 is a signal number here, not an exit status; the kind is what tells them apart.
scripted_run killed(const char *command) { return {command, OVRIK_RUN_SIGNALLED, 9, "", ""}; }
// A run that could not start, with the errno value it failed with.
scripted_run not_started(const char *command, int cause) { return {command, OVRIK_RUN_NOT_STARTED, cause, "", ""}; }
// Exit status 0 together with a report is the only form in which the inspector's word may count;
// the same text under another status or kind must be ignored.
scripted_run inspector(const char *report) { return {"status", OVRIK_RUN_EXITED, 0, report, ""}; }
// For the cases where the exit status alone does not decide. A 74 from snapshot is retried after
// "Input/output error" but stops at once after "File too large" or "Invalid argument", and only
// the text on standard error differs.
scripted_run said(const char *command, int status, const char *err) {
    return {command, OVRIK_RUN_EXITED, status, "", err};
}
// An inspector that ends without a report. A 75 is asked again, while a 74 ends the procedure with
// the backup left in place.
scripted_run inspector_exit(int status) { return {"status", OVRIK_RUN_EXITED, status, "", ""}; }

using script = std::vector<scripted_run>;

// Used for attempts that run out: config_for() allows three attempts unless told otherwise, so
// three equal failures use them up and a fourth run would be unexpected.
std::vector<scripted_run> repeat(const scripted_run &run, int times) { return std::vector<scripted_run>(times, run); }

// Joins scripts in the order they are written, so a + b + c plays a first. The left side is taken
// by value and grown, which leaves the operands alone. A bare braced list cannot be an operand of
// +, hence the script{...} around single runs in the tables.
std::vector<scripted_run> operator+(std::vector<scripted_run> a, const std::vector<scripted_run> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Plays the script; records what was run and every pause.
struct script_player {
    // The type is spelled out because the member takes the name of the alias script, which
    // therefore cannot also serve as its type inside this struct.
    std::vector<scripted_run> script;
    // Index of the run expected next. It moves only when a run matches, so it equals script.size()
    // exactly when the whole script was played.
    size_t next = 0;
    // Command words that play() turned away, either because the script had ended or because
    // another command was due.
    std::vector<std::string> unexpected;
    // One entry for each call of play(), refused calls included, which is why its size can be
    // compared with result.runs.
    std::vector<std::vector<std::string>> argvs;
    std::vector<std::string> paths;
    // Pauses asked for, in milliseconds and in order. An empty list means that the procedure went
    // on at once or ended.
    std::vector<unsigned> sleeps;
    std::vector<unsigned> logged_numbers;
};

// Declared ahead because mirror_backup() needs the backup's path before the state directory's own
// code appears further down.
const char *state_directory();
std::string state_file(const char *name);

// The backup file, as the tool's answers imply it: the procedures' look at
// the state directory sees what a real run would have left there.
void mirror_backup(const std::string &command) {
    // The library looks at this file itself, without going through the runner. A record with no
    // backup beside it makes it ask target-matches first, so a script and this file have to agree
    // for the expected runs to come out.
    std::string backup = state_file("dns-original.plist");
    if (command == "snapshot") {
        // Only the file's presence is supplied: it is created empty, and an existing one is kept
        // as it is. What a backup holds is told by the scripted answers instead.
        int fd = open(backup.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    } else if (command == "discard-backup" || command == "quarantine-backup") {
        // Both commands leave the directory without a backup. A missing file is no concern here,
        // since a script may discard what no scripted snapshot made.
        unlink(backup.c_str());
    }
}

// Stands in for the library's runner. It records the call first, then compares its command word
// with the script's next entry, and either refuses the run or turns the entry into a result. It
// returns 0 for a run that took place, however it ended, and -1 for one that could not start. The
// deadline argument is ignored: a time-out is scripted, not measured.
int play(void *context, const char *path, const char *const argv[], long, ovrik_run_result *result) {
    auto *player = static_cast<script_player *>(context);
    // The words are copied because the recorded arguments are compared after the procedure has
    // returned.
    std::vector<std::string> words;
    for (size_t i = 0; argv[i] != nullptr; i++)
        words.emplace_back(argv[i]);
    player->argvs.push_back(words);
    player->paths.emplace_back(path);
    // For the tool, argv[0] is its path and argv[1] the command. A call without arguments gives an
    // empty word, which matches no scripted command and is reported as unexpected.
    std::string command = strcmp(path, STATUS_TOOL) == 0 ? "status" : words.size() > 1 ? words[1] : "";
    // Clears the whole result before any return, so the fields a branch does not set read as zero
    // and not as left-over memory.
    memset(result, 0, sizeof *result);
    // The bound is tested before the entry is read, so a run after the script's end is refused
    // without reading past the vector.
    if (player->next >= player->script.size() || player->script[player->next].command != command) {
        player->unexpected.push_back(command);
        result->kind = OVRIK_RUN_NOT_STARTED;
        // ENOEXEC counts as a start that fails for good, so the procedure stops here. With a cause
        // such as EAGAIN it would retry and bury the first wrong run under further ones.
        result->start_error = ENOEXEC;
        return -1;
    }
    // The entry is used up before its kind is looked at, so a scripted failure to start also
    // counts as played.
    const scripted_run &run = player->script[player->next++];
    if (run.kind == OVRIK_RUN_NOT_STARTED) {
        result->kind = OVRIK_RUN_NOT_STARTED;
        result->start_error = run.status;
        return -1;
    }
    result->kind = run.kind;
    result->status = run.status;
    // Only a successful run changes the state directory. After a snapshot that gives 74, or a
    // quarantine-backup refused with 78, the backup file stays as it was.
    if (run.kind == OVRIK_RUN_EXITED && run.status == 0)
        mirror_backup(command);
    result->stdout_length = run.out.size();
    // One byte more than the text is copied so that the terminating nul goes with it, while
    // stdout_length counts the text alone.
    memcpy(result->stdout_line, run.out.c_str(), run.out.size() + 1);
    result->stderr_length = run.err.size();
    memcpy(result->stderr_line, run.err.c_str(), run.err.size() + 1);
    return 0;
}

// Notes the pause and returns at once, so a case with 39 pauses of an hour each takes no time. The
// clock does not move either, so a deadline cannot pass through these pauses.
void record_sleep(void *context, unsigned milliseconds) { static_cast<script_player *>(context)->sleeps.push_back(milliseconds); }

// The numbers are kept to show that each run is logged once and in order, counting from 1.
void record_log(void *context, const ovrik_session_run *run) {
    static_cast<script_player *>(context)->logged_numbers.push_back(run->number);
}

// The procedures keep their lock and target record in a state directory;
// here one of the test's own, in the build tree, whose directories only
// root can change (as the library requires of one given to it).
const char *state_directory() {
    // Made once, on first use, and then shared by the tests of this process; hence clear_state()
    // between cases. Being static, the string also keeps the returned pointer valid.
    static std::string path = [] {
        std::string pattern = std::string(OVRIK_TEST_STATE_PARENT) + "/client-state.XXXXXX";
        // mkdtemp() writes the chosen name over the X's in place, so it needs a writable buffer
        // with a terminating nul.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr)
            return std::string("/nonexistent");
        // Read back from the buffer, because only the buffer, and not pattern, holds the name that
        // was created.
        return std::string(name.data());
    }();
    return path.c_str();
}

// Returns a temporary string: a c_str() taken from it lasts only to the end of the full
// expression, which is enough for the open and unlink calls here.
std::string state_file(const char *name) { return std::string(state_directory()) + "/" + name; }

// Each case starts with no target record and no backup.
void clear_state() {
    // The results are ignored because a missing file is already the wanted state. The lock file is
    // not removed.
    unlink(state_file("session-target").c_str());
    unlink(state_file("dns-original.plist").c_str());
}

// Builds a configuration wired to the player, which must outlive it because the pointer is kept in
// three contexts. By default it also empties the state directory, so a test that puts a record
// there has to call this first and write the record afterwards. Pass cleared as false to keep what
// is there.
ovrik_session_config config_for(script_player *player, unsigned attempts = 3, bool cleared = true) {
    ovrik_session_config config;
    // Must come before the assignments below. It fills the fields that are not set here, among
    // them the lock wait and the deadlines.
    ovrik_session_config_init(&config);
    if (cleared)
        clear_state();
    config.state_directory = state_directory();
    config.tool_path = TOOL;
    config.status_tool_path = STATUS_TOOL;
    config.attempts = attempts;
    // Kept above zero so that a back-off shows up in sleeps; the pauses themselves cost nothing.
    config.initial_delay_ms = 10;
    config.maximum_delay_ms = 1000;
    config.run = play;
    config.run_context = player;
    config.sleep = record_sleep;
    config.sleep_context = player;
    config.log = record_log;
    config.log_context = player;
    return config;
}

// Names the entry point that run_case() calls, so that one table type serves all three procedures.
enum class procedure { connect, disconnect, recover };

// One row of a table: the runs that must be made, no more and no fewer, and the result they must
// lead to.
struct procedure_case {
    const char *name;
    procedure which;
    std::vector<scripted_run> script;
    ovrik_session_outcome outcome;
    // True when the result must name the moved backup. It stays false when quarantine-backup ran
    // but printed no path or was refused with 78, so it does not tell whether that command was
    // run.
    bool quarantined;
};

// Plays one row and leaves the judging to the caller. Its assertion ends only this function, so a
// caller carries on after a failure here.
void run_case(const procedure_case &c, script_player *player, ovrik_session_result *result) {
    player->script = c.script;
    ovrik_session_config config = config_for(player);
    // Starts as a failure, so a procedure without a branch in the switch fails the assertion below
    // instead of passing unseen.
    int done = -1;
    switch (c.which) {
    case procedure::connect:
        // These arguments are not checked by the tables, which match command words only;
        // RunsTheToolAndTheInspectorWithTheirArguments looks at them.
        done = ovrik_session_connect(&config, "0F2E6D2A-5C3B-4E6A-9D2B-7A1C3E5F7B9D", "1.1.1.1", "8.8.8.8", result);
        break;
    case procedure::disconnect: done = ovrik_session_disconnect(&config, result); break;
    case procedure::recover: done = ovrik_session_recover(&config, result); break;
    }
    // The return value says only that the call was accepted. A procedure that ends unavailable or
    // superseded still returns 0 and tells the rest in result.outcome; -1 is for arguments it
    // refuses.
    ASSERT_EQ(done, 0);
}

// Judges a row from both sides: no run beyond the script, and no scripted run left over. Either
// check alone would miss half of it, as a procedure that stops too early makes no unexpected run.
void check_case(const procedure_case &c) {
    SCOPED_TRACE(c.name);
    clear_state();
    script_player player;
    ovrik_session_result result;
    run_case(c, &player, &result);
    // The message is evaluated only when the check fails, that is when the list has an entry, so
    // front() is not called on an empty vector.
    EXPECT_TRUE(player.unexpected.empty()) << "unexpected run: " << player.unexpected.front();
    EXPECT_EQ(player.next, c.script.size()) << "runs left unmade";
    EXPECT_EQ(result.outcome, c.outcome) << result.explanation;
    // Runs that could not start count as well, since play() records its arguments before it
    // decides.
    EXPECT_EQ(result.runs, player.argvs.size());
    EXPECT_STRNE(result.explanation, "");
    if (c.quarantined) {
        // Path and length are checked apart because the result carries both, and they must
        // describe the same text.
        EXPECT_STREQ(result.quarantined_path, QUARANTINED);
        EXPECT_EQ(result.quarantined_length, strlen(QUARANTINED));
    } else {
        EXPECT_EQ(result.quarantined_length, 0u);
    }
}

// The same cases hold for disconnect and for recover: both are restore,
// then discard-backup.
std::vector<procedure_case> ending_cases(procedure which) {
    // A first 78 is repeated, and only a second one brings in the inspector. 69, 74, a killed run,
    // a time-out and a passing failure to start use up attempts, three here. 75 goes straight to
    // quarantine-backup. For example 78, 78, a malformed report and a successful quarantine end
    // with an administrator and a quarantined path, while 75 and a successful quarantine end
    // superseded.
    return {
        {"both succeed", which, {ran("restore", 0), ran("discard-backup", 0)}, OVRIK_SESSION_REACHED, false},
        {"one 78 is a passing error", which, {ran("restore", 78), ran("restore", 0), ran("discard-backup", 0)},
         OVRIK_SESSION_REACHED, false},
        {"78 repeated and confirmed malformed is quarantined, and the original's state is unknown",
         which,
         {ran("restore", 78), ran("restore", 78), inspector(STATE_E_MALFORMED), ran("quarantine-backup", 0, QUARANTINED)},
         OVRIK_SESSION_NEEDS_ADMINISTRATOR,
         true},
        {"78 repeated but the inspector cannot read the backup either (its 74)",
         which,
         {ran("restore", 78), ran("restore", 78), inspector_exit(74)},
         OVRIK_SESSION_UNAVAILABLE,
         false},
        {"78 repeated but the inspector reads a valid backup",
         which,
         {ran("restore", 78), ran("restore", 78), inspector(STATE_C)},
         OVRIK_SESSION_UNAVAILABLE,
         false},
        {"78 repeated and confirmed unsafe is left for an administrator",
         which,
         {ran("restore", 78), ran("restore", 78), inspector(STATE_E_UNSAFE)},
         OVRIK_SESSION_NEEDS_ADMINISTRATOR,
         false},
        {"a busy inspector is asked again",
         which,
         {ran("restore", 78), ran("restore", 78), inspector_exit(75), inspector(STATE_E_MALFORMED),
          ran("quarantine-backup", 0, QUARANTINED)},
         OVRIK_SESSION_NEEDS_ADMINISTRATOR,
         true},
        {"a 78 from discard-backup is confirmed the same way",
         which,
         {ran("restore", 0), ran("discard-backup", 78), ran("discard-backup", 78), inspector_exit(74)},
         OVRIK_SESSION_UNAVAILABLE,
         false},
        {"74 and 69 are retried, never quarantined",
         which,
         {ran("restore", 74), ran("restore", 69), ran("restore", 0), ran("discard-backup", 0)},
         OVRIK_SESSION_REACHED,
         false},
        {"retries exhausted leave the transaction open", which, repeat(ran("restore", 74), 3),
         OVRIK_SESSION_UNAVAILABLE, false},
        {"runs that die or time out are retried", which,
         {killed("restore"), timed_out("restore"), ran("restore", 0), ran("discard-backup", 0)},
         OVRIK_SESSION_REACHED, false},
        {"restore superseded ends the transaction by quarantine", which,
         {ran("restore", 75), ran("quarantine-backup", 0, QUARANTINED)}, OVRIK_SESSION_SUPERSEDED, true},
        {"discard-backup superseded ends the transaction by quarantine", which,
         {ran("restore", 0), ran("discard-backup", 75), ran("quarantine-backup", 0, QUARANTINED)},
         OVRIK_SESSION_SUPERSEDED, true},
        {"a quarantine that finds no backup still ends superseded", which,
         {ran("restore", 75), ran("quarantine-backup", 0)}, OVRIK_SESSION_SUPERSEDED, false},
        {"an unsafe backup that quarantine refuses needs an administrator", which,
         {ran("restore", 75), ran("quarantine-backup", 78)}, OVRIK_SESSION_NEEDS_ADMINISTRATOR, false},
        {"a status no retry can mend stops at once", which, {ran("restore", 77)}, OVRIK_SESSION_NEEDS_ADMINISTRATOR,
         false},
    };
}

// Rows begin with neither record nor backup, so the first run is restore itself and not a
// target-matches check.
TEST(ClientProcedures, RecoverFollowsTheTable) {
    for (const procedure_case &c : ending_cases(procedure::recover))
        check_case(c);
}

// Plays the same rows through the other entry point. A rule changed for only one of the two
// procedures fails here or in the test above.
TEST(ClientProcedures, DisconnectFollowsTheTable) {
    for (const procedure_case &c : ending_cases(procedure::disconnect))
        check_case(c);
}

// A 75 from snapshot means that an earlier transaction is open: it is ended first and snapshot is
// tried once more, but a second 75 ends connect. A 75 from apply, or apply's attempts used up,
// rolls back through restore, and the outcome then follows restore: unavailable if the original
// came back, superseded if restore gave 75 too. After a malformed backup was moved, target-matches
// decides: 1 lets connect start anew, 0 stops it so that the target's own servers are not recorded
// as the original.
TEST(ClientProcedures, ConnectFollowsTheTable) {
    const std::vector<procedure_case> cases = {
        {"snapshot and apply", procedure::connect, {ran("snapshot", 0), ran("apply", 0)}, OVRIK_SESSION_REACHED, false},
        {"an earlier transaction is recovered, then snapshot again",
         procedure::connect,
         {ran("snapshot", 75), ran("restore", 0), ran("discard-backup", 0), ran("snapshot", 0), ran("apply", 0)},
         OVRIK_SESSION_REACHED,
         false},
        {"an earlier superseded transaction is quarantined, then snapshot again",
         procedure::connect,
         {ran("snapshot", 75), ran("restore", 75), ran("quarantine-backup", 0, QUARANTINED), ran("snapshot", 0),
          ran("apply", 0)},
         OVRIK_SESSION_REACHED,
         true},
        {"a second 75 from snapshot gives up",
         procedure::connect,
         {ran("snapshot", 75), ran("restore", 0), ran("discard-backup", 0), ran("snapshot", 75)},
         OVRIK_SESSION_SUPERSEDED,
         false},
        {"a passing 78 on the snapshot after recovery",
         procedure::connect,
         {ran("snapshot", 75), ran("restore", 0), ran("discard-backup", 0), ran("snapshot", 78), ran("snapshot", 0),
          ran("apply", 0)},
         OVRIK_SESSION_REACHED,
         false},
        {"a repeated 78 after recovery ends connect without another round",
         procedure::connect,
         {ran("snapshot", 75), ran("restore", 0), ran("discard-backup", 0), ran("snapshot", 78), ran("snapshot", 78)},
         OVRIK_SESSION_UNAVAILABLE,
         false},
        {"recovery that cannot finish ends connect",
         procedure::connect,
         script{ran("snapshot", 75)} + repeat(ran("restore", 69), 3),
         OVRIK_SESSION_UNAVAILABLE,
         false},
        {"a confirmed malformed backup is quarantined and connect starts anew when the target is not in force",
         procedure::connect,
         {ran("snapshot", 78), ran("snapshot", 78), inspector(STATE_E_MALFORMED), ran("quarantine-backup", 0, QUARANTINED),
          ran("target-matches", 1), ran("snapshot", 0), ran("apply", 0)},
         OVRIK_SESSION_REACHED,
         true},
        {"a confirmed malformed backup while the target is in force needs an administrator",
         procedure::connect,
         {ran("snapshot", 78), ran("snapshot", 78), inspector(STATE_E_MALFORMED), ran("quarantine-backup", 0, QUARANTINED),
          ran("target-matches", 0)},
         OVRIK_SESSION_NEEDS_ADMINISTRATOR,
         true},
        {"snapshot's repeated 78 that the inspector does not confirm",
         procedure::connect,
         {ran("snapshot", 78), ran("snapshot", 78), inspector_exit(74)},
         OVRIK_SESSION_UNAVAILABLE,
         false},
        {"a passing 78 from apply", procedure::connect, {ran("snapshot", 0), ran("apply", 78), ran("apply", 0)},
         OVRIK_SESSION_REACHED, false},
        {"apply superseded rolls back; the original came back",
         procedure::connect,
         {ran("snapshot", 0), ran("apply", 75), ran("restore", 0), ran("discard-backup", 0)},
         OVRIK_SESSION_UNAVAILABLE,
         false},
        {"apply superseded rolls back; the newer configuration stays",
         procedure::connect,
         {ran("snapshot", 0), ran("apply", 75), ran("restore", 75), ran("quarantine-backup", 0, QUARANTINED)},
         OVRIK_SESSION_SUPERSEDED,
         true},
        {"apply abandoned after its attempts rolls back",
         procedure::connect,
         script{ran("snapshot", 0)} + repeat(ran("apply", 69), 3) + script{ran("restore", 0), ran("discard-backup", 0)},
         OVRIK_SESSION_UNAVAILABLE,
         false},
        {"a roll-back that cannot finish leaves the transaction open",
         procedure::connect,
         script{ran("snapshot", 0)} + repeat(ran("apply", 69), 3) + repeat(ran("restore", 69), 3),
         OVRIK_SESSION_UNAVAILABLE,
         false},
        {"snapshot's attempts exhausted: nothing to roll back", procedure::connect, repeat(ran("snapshot", 74), 3),
         OVRIK_SESSION_UNAVAILABLE, false},
        {"invalid arguments stop at once", procedure::connect, {ran("snapshot", 65)},
         OVRIK_SESSION_NEEDS_ADMINISTRATOR, false},
        // The same dictionary gives the same answer: not worth a retry.
        {"an original too large to record stops at once", procedure::connect,
         {said("snapshot", 74, "ovrik-dnsctl: could not write the backup: File too large")},
         OVRIK_SESSION_NEEDS_ADMINISTRATOR, false},
        {"an original that cannot be serialised stops at once", procedure::connect,
         {said("snapshot", 74, "ovrik-dnsctl: could not write the backup: Invalid argument")},
         OVRIK_SESSION_NEEDS_ADMINISTRATOR, false},
        {"any other 74 from snapshot is retried", procedure::connect,
         {said("snapshot", 74, "ovrik-dnsctl: could not sync: Input/output error"), ran("snapshot", 0),
          ran("apply", 0)},
         OVRIK_SESSION_REACHED, false},
    };
    // A connect that succeeds leaves a backup and a target record behind. check_case() clears both
    // before each row, so the rows do not depend on their order.
    for (const procedure_case &c : cases)
        check_case(c);
}

// The explanation goes into the helper's log and to support: it must not
// claim more than the runs showed.
TEST(ClientProcedures, ExplanationsSayOnlyWhatIsKnown) {
    // Pairs a row with text its explanation must contain and text it must not. A null not_said
    // means there is nothing to rule out.
    struct explanation_case {
        procedure_case run;
        const char *said;
        const char *not_said;
    };
    // The rows' quarantined flag plays no part here; only the outcome and the wording are
    // compared.
    const explanation_case cases[] = {
        // No snapshot succeeded: there may be no backup, so nothing is
        // "left open".
        {{"snapshot's attempts exhausted", procedure::connect, repeat(ran("snapshot", 74), 3),
          OVRIK_SESSION_UNAVAILABLE, false},
         "before a snapshot succeeded",
         "left open"},
        {{"restore's attempts exhausted", procedure::recover, repeat(ran("restore", 74), 3), OVRIK_SESSION_UNAVAILABLE,
          false},
         "the transaction is left open and safe",
         nullptr},
        // This very procedure may have moved the backup on an earlier try.
        {{"quarantine found nothing", procedure::disconnect, {ran("restore", 75), ran("quarantine-backup", 0)},
          OVRIK_SESSION_SUPERSEDED, false},
         "no backup was left to move; an earlier run may have moved it",
         "already gone"},
    };
    for (const explanation_case &c : cases) {
        SCOPED_TRACE(c.run.name);
        script_player player;
        ovrik_session_result result;
        // Calls run_case() and not check_case(), because the latter keeps its result to itself and
        // the wording is needed here.
        run_case(c.run, &player, &result);
        EXPECT_EQ(result.outcome, c.run.outcome);
        EXPECT_NE(strstr(result.explanation, c.said), nullptr) << result.explanation;
        if (c.not_said != nullptr) {
            EXPECT_EQ(strstr(result.explanation, c.not_said), nullptr) << result.explanation;
        }
    }
}

// Quarantine rests on the inspector's word, so anything but its whole,
// clean report of a malformed backup must keep the backup where it is.
TEST(ClientProcedures, OnlyAWholeMalformedReportLeadsToQuarantine) {
    // A string, so that the near misses below can be cut from it. The first 12 bytes are
    // {"state":"E", so substr(12) is everything after the state, and putting a Z in front of it
    // changes nothing else.
    const std::string malformed = STATE_E_MALFORMED;
    // Two ways to go wrong are covered: text that is not the exact line, down to one trailing
    // space, and the exact line from a run that did not exit with 0. None of these readings is
    // asked for again, unlike a 75.
    const scripted_run readings[] = {
        inspector(malformed.substr(0, 60).c_str()),
        inspector((malformed + " ").c_str()),
        inspector(("{\"state\":\"Z\"" + malformed.substr(12)).c_str()),
        // The right beginning and end around other content: only the
        // inspector's own fixed line for state E is its reading.
        inspector("{\"state\":\"E\",\"anything at all\":[1,2,3],\"backup_problem\":\"malformed\"}"),
        inspector("{\"state\":\"E\",\"backup_problem\":\"malformed\"}"),
        inspector(("{\"state\":\"E\",\"state_name\":\"unsafe or malformed backup\",\"service_id\":\"0F2E6D2A-5C3B-"
                   "4E6A-9D2B-7A1C3E5F7B9D\"" + malformed.substr(malformed.find(",\"original_exists\""))).c_str()),
        inspector(("{\"state\":\"E\",\"state_name\":\"target in force\"" +
                   malformed.substr(malformed.find(",\"service_id\""))).c_str()),
        inspector(""),
        {"status", OVRIK_RUN_EXITED, 78, malformed, ""},
        {"status", OVRIK_RUN_EXITED, 69, malformed, ""},
        {"status", OVRIK_RUN_SIGNALLED, 9, malformed, ""},
        {"status", OVRIK_RUN_TIMED_OUT, 0, malformed, ""},
    };
    for (const scripted_run &reading : readings) {
        SCOPED_TRACE(reading.out + " status " + std::to_string(reading.status));
        // The script ends with the reading, so a quarantine-backup after it would be an unexpected
        // run and fail the case.
        check_case({"unconfirmed", procedure::recover, {ran("restore", 78), ran("restore", 78), reading},
                    OVRIK_SESSION_UNAVAILABLE, false});
    }
}

// The tables match command words only; this is where whole argument lists are compared. The script
// takes the longest way through connect short of recovery, so one call covers snapshot, the
// inspector, quarantine-backup, target-matches and apply.
TEST(ClientProcedures, RunsTheToolAndTheInspectorWithTheirArguments) {
    script_player player;
    player.script = {ran("snapshot", 78), ran("snapshot", 78), inspector(STATE_E_MALFORMED),
                     ran("quarantine-backup", 0, QUARANTINED), ran("target-matches", 1), ran("snapshot", 0),
                     ran("apply", 0)};
    ovrik_session_config config = config_for(&player);
    ovrik_session_result result;
    // The second server is null, and the lists below show that it is left out altogether, not
    // passed as an empty argument.
    ASSERT_EQ(ovrik_session_connect(&config, "0F2E6D2A-5C3B-4E6A-9D2B-7A1C3E5F7B9D", "1.1.1.1", nullptr, &result), 0);
    using words = std::vector<std::string>;
    // target-matches takes the same service and server as apply, since it asks whether that very
    // target is in force already.
    EXPECT_EQ(player.argvs, (std::vector<words>{{TOOL, "snapshot", "0F2E6D2A-5C3B-4E6A-9D2B-7A1C3E5F7B9D", "1.1.1.1"},
                                                {TOOL, "snapshot", "0F2E6D2A-5C3B-4E6A-9D2B-7A1C3E5F7B9D", "1.1.1.1"},
                                                {STATUS_TOOL, "--json"},
                                                {TOOL, "quarantine-backup"},
                                                {TOOL, "target-matches", "0F2E6D2A-5C3B-4E6A-9D2B-7A1C3E5F7B9D", "1.1.1.1"},
                                                {TOOL, "snapshot", "0F2E6D2A-5C3B-4E6A-9D2B-7A1C3E5F7B9D", "1.1.1.1"},
                                                {TOOL, "apply", "0F2E6D2A-5C3B-4E6A-9D2B-7A1C3E5F7B9D", "1.1.1.1"}}));
    // The inspector must be started from its own path, not only named so in argv[0].
    EXPECT_EQ(player.paths[2], STATUS_TOOL);
    // Seven runs give seven numbers without a gap: the inspector's run and the repeated snapshot
    // are logged like the rest.
    EXPECT_EQ(player.logged_numbers, (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7}));
}

// With n attempts there are n - 1 pauses, because none follows the last failure.
TEST(ClientProcedures, BacksOffDoublingUpToTheMaximum) {
    struct back_off_case {
        unsigned attempts, initial, maximum;
        std::vector<unsigned> pauses;
    };
    // In the first row the delays would be 100, 200, 400 and 800, and the maximum turns them into
    // 100, 200, 250 and 250. In the last row, doubling without a limit would reach 7372800000 at
    // the eleventh step, past what a 32-bit unsigned can hold.
    const back_off_case cases[] = {
        {5, 100, 250, {100, 200, 250, 250}},
        {4, 1000, 32000, {1000, 2000, 4000}},
        {1, 100, 1000, {}},
        {3, 0, 0, {0, 0}},
        // Doubling must not overflow on its way to a large maximum.
        {40, 3600000, 3600000, std::vector<unsigned>(39, 3600000)},
    };
    for (const back_off_case &c : cases) {
        script_player player;
        // 69 is used because it is retried with a pause; a 78 would be repeated without one and
        // leave the list short.
        player.script = repeat(ran("restore", 69), static_cast<int>(c.attempts));
        ovrik_session_config config = config_for(&player, c.attempts);
        // Set after config_for(), which writes its own delays of 10 and 1000.
        config.initial_delay_ms = c.initial;
        config.maximum_delay_ms = c.maximum;
        // Pauses this long would pass any bound on the whole procedure.
        config.procedure_deadline_ms = 0;
        ovrik_session_result result;
        ASSERT_EQ(ovrik_session_recover(&config, &result), 0);
        EXPECT_EQ(result.outcome, OVRIK_SESSION_UNAVAILABLE);
        EXPECT_EQ(player.sleeps, c.pauses) << "attempts " << c.attempts;
        EXPECT_TRUE(player.unexpected.empty());
    }
}

// The first repeat of a 78 is made at once, although config_for() sets an initial delay of 10 that
// a 69 would have waited for.
TEST(ClientProcedures, RepeatsA78AtOnceWithoutBackOff) {
    script_player player;
    player.script = {ran("restore", 78), ran("restore", 0), ran("discard-backup", 0)};
    ovrik_session_config config = config_for(&player);
    ovrik_session_result result;
    ASSERT_EQ(ovrik_session_recover(&config, &result), 0);
    EXPECT_EQ(result.outcome, OVRIK_SESSION_REACHED);
    EXPECT_TRUE(player.sleeps.empty());
}

// A tool that is missing or cannot be executed is a broken installation:
// retrying it for minutes and asking to run again later mends nothing.
// A start that failed for want of resources is retried like a killed run.
TEST(ClientProcedures, AToolThatCannotStartForGoodNeedsAnAdministrator) {
    // These causes lie in the path or in the file itself, so another try would meet them again.
    // Each script holds a single failed start, and a second try would be unexpected.
    for (int cause : {ENOENT, EACCES, ENOEXEC, ENOTDIR, ELOOP, ENAMETOOLONG}) {
        SCOPED_TRACE(strerror(cause));
        // Without the inspector's word the backup stays where it is, so quarantined is false
        // although 78 was repeated.
        check_case({"an inspector that cannot start", procedure::recover,
                    {ran("restore", 78), ran("restore", 78), not_started("status", cause)},
                    OVRIK_SESSION_NEEDS_ADMINISTRATOR, false});
        check_case({"recover", procedure::recover, {not_started("restore", cause)}, OVRIK_SESSION_NEEDS_ADMINISTRATOR,
                    false});
        // No roll-back follows, unlike after a 75 from apply or after its attempts run out: the
        // script ends with the failed start, so a restore here would fail the case.
        check_case({"connect's apply, after its snapshot", procedure::connect,
                    {ran("snapshot", 0), not_started("apply", cause)}, OVRIK_SESSION_NEEDS_ADMINISTRATOR, false});
    }
    // These causes can pass by themselves, so they draw on the attempts as a 69 does.
    for (int cause : {EAGAIN, ENOMEM, EMFILE}) {
        SCOPED_TRACE(strerror(cause));
        check_case({"retried", procedure::disconnect,
                    {not_started("restore", cause), ran("restore", 0), ran("discard-backup", 0)},
                    OVRIK_SESSION_REACHED, false});
        // Three failures use up the attempts, and the outcome is unavailable rather than an
        // administrator's matter, since a later call may succeed.
        check_case({"retried until the attempts run out", procedure::recover, repeat(not_started("restore", cause), 3),
                    OVRIK_SESSION_UNAVAILABLE, false});
    }
}

// An injected runner's exit status outside 0 to 255 is no status the tool
// can give; it must not pass for one of the table's own names (killed,
// attempts used up, a sub-procedure's outcome) but stop as unknown.
TEST(ClientProcedures, AnExitStatusOutOfRangeIsUnknown) {
    // 256 and 65536 have a low byte of zero, so cutting the status to eight bits would turn them
    // into a success, and -1 would become 255. The value has to be judged whole.
    for (int status : {-1, 256, 1000, 1001, 1002, 1100, 1104, 1200, 1201, 1202, 1203, 65536 + 0}) {
        SCOPED_TRACE(status);
        // One run and then a stop: an unknown status is neither retried nor taken for a 75 or a
        // 78.
        check_case({"out of range", procedure::recover, {ran("restore", status)}, OVRIK_SESSION_NEEDS_ADMINISTRATOR,
                    false});
    }
}

// A helper's own runner may fill a result carelessly; the library must not
// read past it.
TEST(ClientProcedures, ToleratesARunnerThatOverstatesItsOutput) {
    script_player player;
    ovrik_session_config config = config_for(&player);
    // Replaces play() after config_for() has set it. The lambda captures nothing, which is what
    // lets it convert to the plain function pointer the configuration holds.
    config.run = [](void *, const char *, const char *const argv[], long, ovrik_run_result *result) {
        result->kind = OVRIK_RUN_EXITED;
        // The 75 from restore leads to quarantine-backup, whose 0 makes the library take the path
        // from stdout_line, the buffer filled carelessly below.
        result->status = strcmp(argv[1], "restore") == 0 ? 75 : 0;
        // Fills the buffer to its last byte, so there is no terminating nul to stop at.
        memset(result->stdout_line, 'p', sizeof result->stdout_line);
        // The largest size_t: adding even one to it for a nul would wrap round to zero.
        result->stdout_length = static_cast<size_t>(-1);
        // One past the longest length that still leaves room for a nul, so this tests the edge
        // where the line above tests the extreme.
        result->stderr_length = sizeof result->stderr_line;
        return 0;
    };
    ovrik_session_result result;
    ASSERT_EQ(ovrik_session_recover(&config, &result), 0);
    EXPECT_EQ(result.outcome, OVRIK_SESSION_SUPERSEDED);
    // The library has to cut the path to the capacity less one byte, which is kept for the nul it
    // must add itself.
    EXPECT_EQ(result.quarantined_length, static_cast<size_t>(OVRIK_RUN_TEXT_CAPACITY - 1));
    EXPECT_EQ(strlen(result.quarantined_path), result.quarantined_length);
}

// Success must be said, never assumed: a runner that fails, or fills in
// nothing, must not make the procedure believe the tool answered 0.
TEST(ClientProcedures, ARunnerThatReportsNothingIsNoSuccess) {
    // The first runner returns success but leaves the result untouched; the second names an exited
    // run but returns failure. Neither the return value nor the result may be believed without the
    // other.
    const ovrik_run_function runners[] = {
        [](void *, const char *, const char *const[], long, ovrik_run_result *) { return 0; },
        [](void *, const char *, const char *const[], long, ovrik_run_result *result) {
            result->kind = OVRIK_RUN_EXITED;
            return -1;
        },
    };
    for (ovrik_run_function runner : runners) {
        script_player player;
        ovrik_session_config config = config_for(&player);
        config.run = runner;
        ovrik_session_result result;
        ASSERT_EQ(ovrik_session_recover(&config, &result), 0);
        EXPECT_EQ(result.outcome, OVRIK_SESSION_UNAVAILABLE) << result.explanation;
        // Such runs are retried like other passing failures, until the three attempts are used up.
        EXPECT_EQ(result.runs, config.attempts);
    }
}

TEST(ClientProcedures, RefusesAnUnusableConfigurationWithoutRunning) {
    struct config_case {
        const char *name;
        // Damages one field of a configuration that is otherwise usable, so a refusal can be put
        // down to that field.
        void (*spoil)(ovrik_session_config *);
    };
    // The upper limits are tested one step beyond: 3600001 is one millisecond over an hour.
    // LONG_MAX stands for a deadline that could not be added to a clock reading without overflow.
    const config_case cases[] = {
        {"relative tool path", [](ovrik_session_config *c) { c->tool_path = "ovrik-dnsctl"; }},
        {"no status tool", [](ovrik_session_config *c) { c->status_tool_path = nullptr; }},
        {"no attempts", [](ovrik_session_config *c) { c->attempts = 0; }},
        {"delay beyond an hour", [](ovrik_session_config *c) { c->maximum_delay_ms = 3600001; }},
        {"negative deadline", [](ovrik_session_config *c) { c->deadline_ms = -1; }},
        {"deadline beyond a day", [](ovrik_session_config *c) { c->deadline_ms = OVRIK_RUN_DEADLINE_MAX_MS + 1; }},
        {"deadline that would overflow the clock", [](ovrik_session_config *c) { c->deadline_ms = LONG_MAX; }},
    };
    for (const config_case &c : cases) {
        SCOPED_TRACE(c.name);
        script_player player;
        ovrik_session_config config = config_for(&player);
        c.spoil(&config);
        ovrik_session_result result;
        // Cleared first, so that an EINVAL left by an earlier case cannot pass for this one's.
        errno = 0;
        // Here the call itself fails, unlike a procedure that starts and ends badly, which returns
        // 0 with an outcome.
        EXPECT_EQ(ovrik_session_recover(&config, &result), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(player.argvs.empty());
    }
    script_player player;
    ovrik_session_config config = config_for(&player);
    ovrik_session_result result;
    // A connect with neither server given is refused the same way, before a run is made. A missing
    // second server alone is accepted.
    EXPECT_EQ(ovrik_session_connect(&config, "SERVICE", nullptr, nullptr, &result), -1);
    EXPECT_TRUE(player.argvs.empty());
}

// The target record, read and written in the test's state directory: the
// procedures' decisions where no backup is left to speak for the
// transaction.
// Makes the library write a record naming SERVERS, as a connect does (in
// the state directory as it is: no clearing).
void record_by_connecting(const char *dns1, const char *dns2) {
    // Has a player of its own, so these two runs do not show up in the caller's script or argument
    // lists.
    script_player player;
    // Snapshot comes first only if no record is left without a backup; otherwise target-matches
    // would be asked. Callers therefore build their own configuration, which clears the directory,
    // before calling this.
    player.script = {ran("snapshot", 0), ran("apply", 0)};
    ovrik_session_config config = config_for(&player, 3, false);
    ovrik_session_result result;
    ASSERT_EQ(ovrik_session_connect(&config, "0F2E6D2A-5C3B-4E6A-9D2B-7A1C3E5F7B9D", dns1, dns2, &result), 0);
    // Afterwards both the record and the backup file made by mirror_backup() are there. A test
    // that wants the record alone has to remove the backup itself.
    ASSERT_EQ(result.outcome, OVRIK_SESSION_REACHED) << result.explanation;
}

// Looks only at whether the file is there; a damaged or empty record counts as existing too.
bool record_exists() { return access(state_file("session-target").c_str(), F_OK) == 0; }

// With a record and no backup, target-matches is asked before anything else. A 0 means the
// recorded servers are still in force and stops all three procedures; a 1 lets them go on; a check
// that keeps failing ends with nothing changed and the record kept.
TEST(ClientTargetRecord, WithNoBackupTheRecordedServersDecide) {
    struct record_case {
        const char *name;
        procedure which;
        std::vector<scripted_run> script;
        ovrik_session_outcome outcome;
        // Whether a record is there at the end. For the connect that runs through it is true
        // because a connect that reaches its target leaves a record.
        bool record_kept;
    };
    const record_case cases[] = {
        {"recorded servers in force: recover stops", procedure::recover, {ran("target-matches", 0)},
         OVRIK_SESSION_NEEDS_ADMINISTRATOR, true},
        {"recorded servers in force: disconnect stops", procedure::disconnect, {ran("target-matches", 0)},
         OVRIK_SESSION_NEEDS_ADMINISTRATOR, true},
        {"recorded servers in force: connect never snapshots them", procedure::connect, {ran("target-matches", 0)},
         OVRIK_SESSION_NEEDS_ADMINISTRATOR, true},
        {"recorded servers gone: the record goes and recover runs", procedure::recover,
         {ran("target-matches", 1), ran("restore", 0), ran("discard-backup", 0)}, OVRIK_SESSION_REACHED, false},
        {"recorded servers gone: connect runs", procedure::connect,
         {ran("target-matches", 1), ran("snapshot", 0), ran("apply", 0)}, OVRIK_SESSION_REACHED, true},
        {"the check keeps failing: nothing is changed", procedure::connect, repeat(ran("target-matches", 74), 3),
         OVRIK_SESSION_UNAVAILABLE, true},
    };
    for (const record_case &c : cases) {
        SCOPED_TRACE(c.name);
        script_player player;
        player.script = c.script;
        // Has to come before the record is made, as it empties the state directory.
        ovrik_session_config config = config_for(&player);
        record_by_connecting("8.8.4.4", nullptr);
        // The backup was damaged and moved aside: only the record is left.
        unlink(state_file("dns-original.plist").c_str());
        ovrik_session_result result;
        int done = c.which == procedure::connect
                       ? ovrik_session_connect(&config, "0F2E6D2A-5C3B-4E6A-9D2B-7A1C3E5F7B9D", "1.1.1.1", nullptr,
                                               &result)
                   : c.which == procedure::disconnect ? ovrik_session_disconnect(&config, &result)
                                                      : ovrik_session_recover(&config, &result);
        ASSERT_EQ(done, 0);
        EXPECT_TRUE(player.unexpected.empty()) << player.unexpected.front();
        EXPECT_EQ(player.next, c.script.size());
        EXPECT_EQ(result.outcome, c.outcome) << result.explanation;
        // The check is of the recorded servers, not of this call's.
        ASSERT_FALSE(player.argvs.empty());
        // Recover and disconnect are given no service or servers, so what they pass here can only
        // come from the record.
        EXPECT_EQ(player.argvs[0], (std::vector<std::string>{TOOL, "target-matches",
                                                             "0F2E6D2A-5C3B-4E6A-9D2B-7A1C3E5F7B9D", "8.8.4.4"}));
        EXPECT_EQ(record_exists(), c.record_kept);
    }
}

// Here the backup is still beside the record, so disconnect starts with restore and does not ask
// target-matches. The record goes when the transaction ends, by discard-backup or as superseded.
// It stays while restore keeps failing, and also after a malformed backup was moved, when it is
// all that still names the servers.
TEST(ClientTargetRecord, EndsWithItsTransactionAndOutlivesAMalformedBackup) {
    struct ending_case {
        const char *name;
        std::vector<scripted_run> script;
        bool record_kept;
    };
    const ending_case cases[] = {
        {"discarded after the original came back", {ran("restore", 0), ran("discard-backup", 0)}, false},
        {"superseded and quarantined", {ran("restore", 75), ran("quarantine-backup", 0, QUARANTINED)}, false},
        {"a malformed backup moved aside", {ran("restore", 78), ran("restore", 78), inspector(STATE_E_MALFORMED),
                                            ran("quarantine-backup", 0, QUARANTINED)}, true},
        {"left open for later", repeat(ran("restore", 69), 3), true},
    };
    for (const ending_case &c : cases) {
        SCOPED_TRACE(c.name);
        script_player player;
        player.script = c.script;
        ovrik_session_config config = config_for(&player);
        record_by_connecting("1.1.1.1", "8.8.8.8");
        // Without this, a row that expects no record at the end would pass even if none had been
        // written.
        ASSERT_TRUE(record_exists());
        ovrik_session_result result;
        ASSERT_EQ(ovrik_session_disconnect(&config, &result), 0);
        EXPECT_EQ(player.next, c.script.size());
        EXPECT_EQ(record_exists(), c.record_kept) << result.explanation;
    }
}

TEST(ClientTargetRecord, ADamagedRecordStopsEveryProcedureUntilForgotten) {
    // A record that is there but cannot be read must not be treated as absent: with no record at
    // all, recover would go on to run restore. The empty text shows that an empty file counts as
    // damaged as well.
    for (const char *text : {"", "ovrik-dnsctl-session target record 1\nservice X\nservers 1.1.1.1\ncheck 00000000\n",
                             "ovrik-dnsctl-session target record 2\n"}) {
        SCOPED_TRACE(text);
        script_player player;
        // Clears the directory before the file is written. The open below does not truncate, so a
        // longer text left over would otherwise show through behind a shorter one.
        ovrik_session_config config = config_for(&player);
        int fd = open(state_file("session-target").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // For the empty text this writes nothing and returns 0, and the file made by open stays
        // empty.
        ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
        close(fd);
        ovrik_session_result result;
        ASSERT_EQ(ovrik_session_recover(&config, &result), 0);
        EXPECT_EQ(result.outcome, OVRIK_SESSION_NEEDS_ADMINISTRATOR);
        // Not even target-matches is run, since the record gives no servers that could be relied
        // on.
        EXPECT_TRUE(player.argvs.empty());
        EXPECT_NE(strstr(result.explanation, "forget-target"), nullptr) << result.explanation;
        // Uses the same configuration and clears nothing in between, so the record's removal is
        // the library's own doing.
        ASSERT_EQ(ovrik_session_forget_target(&config, &result), 0);
        EXPECT_EQ(result.outcome, OVRIK_SESSION_REACHED);
        EXPECT_FALSE(record_exists());
    }
}

// Procedures take turns: one that cannot have the lock within its wait
// runs nothing.
TEST(ClientProcedureLock, AProcedureThatCannotHaveTheLockRunsNothing) {
    script_player player;
    ovrik_session_config config = config_for(&player);
    // Short, because the test really waits this long: the lock is held until recover has given up.
    config.lock_wait_ms = 50;
    // flock() locks belong to the open file description, so the library's own open of the same
    // file conflicts with this one although both are in one process.
    int held = open(state_file("session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    ovrik_session_result result;
    ASSERT_EQ(ovrik_session_recover(&config, &result), 0);
    EXPECT_EQ(result.outcome, OVRIK_SESSION_UNAVAILABLE);
    // The player has no script yet, and none is needed: a run made without the lock would be
    // recorded here.
    EXPECT_TRUE(player.argvs.empty());
    EXPECT_NE(strstr(result.explanation, "procedure lock"), nullptr) << result.explanation;
    // Closing the only descriptor gives up the lock, and the same configuration must then work at
    // once.
    close(held);
    player.script = {ran("restore", 0), ran("discard-backup", 0)};
    ASSERT_EQ(ovrik_session_recover(&config, &result), 0);
    EXPECT_EQ(result.outcome, OVRIK_SESSION_REACHED) << result.explanation;
}

// The whole procedure has a bound: past it, nothing more is run, and no
// pause is taken that would end beyond it.
TEST(ClientProcedureLock, TheProcedureDeadlineEndsItAfterTheCurrentRun) {
    // The 74 may be retried, and eight attempts would allow it, but the first pause of 1000 ms
    // would end beyond the 200 ms bound. The procedure has to give up before the pause and not
    // after it.
    script_player player;
    player.script = {ran("restore", 74)};
    ovrik_session_config config = config_for(&player, 8);
    config.procedure_deadline_ms = 200;
    config.initial_delay_ms = 1000;
    ovrik_session_result result;
    ASSERT_EQ(ovrik_session_recover(&config, &result), 0);
    EXPECT_EQ(result.outcome, OVRIK_SESSION_UNAVAILABLE);
    EXPECT_EQ(player.next, 1u);
    // record_sleep() does not wait, so a pause wrongly taken would show up only in this list.
    EXPECT_TRUE(player.sleeps.empty());
    EXPECT_NE(strstr(result.explanation, "deadline"), nullptr) << result.explanation;
}

} // namespace
