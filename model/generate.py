#!/usr/bin/env python3
"""Turns the session's decision table into the Promela that the model runs.

Usage: generate.py DECISION_TABLE_DEF OUTPUT_PML

The library interprets client/decision_table.def at run time; the model
includes what this script makes of the same file at check time, so the two
cannot drift. The table is parsed row by row (one macro call per line) and
checked for what the model relies on: every step declared, every target a
step or an outcome, every procedure with a first row. A table that breaks
one of these is refused, not guessed at.
"""
import re
import sys

# What a STEP may run, and the command code the model's executor knows.
RUNS = ["SNAPSHOT", "APPLY", "TARGET_MATCHES", "RESTORE", "DISCARD", "QUARANTINE", "INSPECT", "RECOVER",
        "LOOK", "RECORDED_MATCHES", "RECORD"]
PROCEDURES = ["CONNECT", "DISCONNECT", "RECOVER"]
ACTIONS = ["GOTO", "REPEAT_ONCE", "RETRY", "FINISH"]
OUTCOMES = ["REACHED", "SUPERSEDED", "UNAVAILABLE", "NEEDS_ADMINISTRATOR"]
# Statuses that are not exit codes share one byte with them; exit codes stay
# below 128, so these start above. Outcomes are statuses too: the status of
# a step that runs a whole procedure.
NAMED_STATUSES = (["SIGNALLED", "EXHAUSTED", "BUSY", "FAILED", "STATE_A", "STATE_B", "STATE_C", "STATE_D",
                   "STATE_E_MALFORMED", "STATE_E_UNSAFE", "NOT_STARTABLE", "UNRECORDABLE", "NO_RECORD",
                   "RECORD_OPEN", "RECORD_LEFT", "RECORD_DAMAGED"] + OUTCOMES)
STATUS_BASE = 200

# Each decision line of the output ends with this and the row's line in the
# table, so that model/check can name the rows that never fired.
ROW_TAG = "/* row "
ROW_LINE = re.compile(r"/\* row (\d+) \*/$")

STEP_ROW = re.compile(r"^STEP\(\s*(\w+)\s*,\s*(\w+)\s*\)\s*$")
DECISION_ROW = re.compile(r"^DECISION\(\s*(\w+)\s*,\s*(\w+)\s*,\s*(\w+)\s*,\s*(\w+)\s*,\s*([\w-]+)\s*\)\s*$")


class TableError(Exception):
    pass


def parse(text):
    """Returns (steps, rows): steps maps a step's name to what it runs, in
    declaration order; rows is the list of decision tuples in table order."""
    steps, rows = {}, []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if line.startswith("STEP("):
            match = STEP_ROW.match(line)
            if not match:
                raise TableError(f"line {number}: cannot read {line!r}")
            name, runs = match.groups()
            if runs not in RUNS:
                raise TableError(f"line {number}: step {name} runs {runs}, which the model does not know")
            steps[name] = runs
        elif line.startswith("DECISION("):
            match = DECISION_ROW.match(line)
            if not match:
                raise TableError(f"line {number}: cannot read {line!r}")
            rows.append((number,) + match.groups())
    check(steps, rows)
    return steps, rows


def check(steps, rows):
    seen = set()
    for number, procedure, step, status, action, target in rows:
        where = f"line {number}"
        if procedure not in PROCEDURES:
            raise TableError(f"{where}: unknown procedure {procedure}")
        if step not in steps:
            raise TableError(f"{where}: step {step} is not declared")
        if not (status.isdigit() or status in NAMED_STATUSES or status == "ANY"):
            raise TableError(f"{where}: unknown status {status}")
        if action not in ACTIONS:
            raise TableError(f"{where}: unknown action {action}")
        if action in ("GOTO", "REPEAT_ONCE") and target not in steps:
            raise TableError(f"{where}: {action} to {target}, which is not a step")
        if action == "FINISH" and target not in OUTCOMES:
            raise TableError(f"{where}: FINISH with {target}, which is not an outcome")
        if action == "RETRY" and target != "-":
            raise TableError(f"{where}: RETRY takes no target")
        if status == "EXHAUSTED" and action == "RETRY":
            raise TableError(f"{where}: an EXHAUSTED row cannot retry")
        key = (procedure, step, status)
        if key in seen:
            raise TableError(f"{where}: a second row for {procedure} {step} {status}")
        seen.add(key)
    for procedure in PROCEDURES:
        if not any(row[1] == procedure for row in rows):
            raise TableError(f"procedure {procedure} has no rows")
    check_bounded(steps, rows)


def check_bounded(steps, rows):
    """Property 4's first half, for every row and not only those a search
    reaches: no chain of GOTO and REPEAT_ONCE in a procedure comes back to a
    step, and recover runs no procedure as a step, so that with a finite
    number of attempts every procedure ends after a bounded number of runs."""
    for number, procedure, step, _, action, target in rows:
        if procedure == "RECOVER" and steps[step] == "RECOVER":
            raise TableError(f"line {number}: recover runs a procedure as a step")
    for procedure in PROCEDURES:
        successors = {}
        for _, own, step, _, action, target in rows:
            if own == procedure and action in ("GOTO", "REPEAT_ONCE"):
                successors.setdefault(step, set()).add(target)
        state = {}

        def visit(step, path):
            if state.get(step) == "done":
                return
            if state.get(step) == "open":
                loop = path[path.index(step):] + [step]
                raise TableError(f"procedure {procedure} loops: {' -> '.join(loop)}")
            state[step] = "open"
            for following in sorted(successors.get(step, ())):
                visit(following, path + [step])
            state[step] = "done"

        for step in sorted(successors):
            visit(step, [])


def status_code(status):
    if status.isdigit():
        return status
    return f"ST_{status}"


def target_code(action, target):
    if action in ("GOTO", "REPEAT_ONCE"):
        return f"S_{target}"
    if action == "FINISH":
        return f"ST_{target}"
    return "0"


def generate(steps, rows):
    out = ["/* Generated by model/generate.py from client/decision_table.def; do not edit. */", ""]
    for index, procedure in enumerate(PROCEDURES, 1):
        out.append(f"#define P_{procedure} {index}")
    for index, name in enumerate(steps, 1):
        out.append(f"#define S_{name} {index}")
    for index, runs in enumerate(RUNS, 1):
        out.append(f"#define R_{runs} {index}")
    for index, action in enumerate(ACTIONS, 1):
        out.append(f"#define A_{action} {index}")
    for index, status in enumerate(NAMED_STATUSES):
        out.append(f"#define ST_{status} {STATUS_BASE + index}")
    out.append("")

    out.append("/* What running step S means: one of the R_ codes. */")
    out.append("inline step_runs(s, r) {")
    out.append("  if")
    for name, runs in steps.items():
        out.append(f"  :: s == S_{name} -> r = R_{runs}")
    out.append("  fi")
    out.append("}")
    out.append("")

    out.append("/* Names for the trail's replay. */")
    out.append("inline say_step(s) {")
    out.append("  if")
    for name in steps:
        out.append(f"  :: s == S_{name} -> printf(\"{name}\")")
    out.append("  :: else -> printf(\"step %d\", s)")
    out.append("  fi")
    out.append("}")
    out.append("inline say_status(st) {")
    out.append("  if")
    for status in NAMED_STATUSES:
        out.append(f"  :: st == ST_{status} -> printf(\"{status}\")")
    out.append("  :: else -> printf(\"%d\", st)")
    out.append("  fi")
    out.append("}")
    out.append("")

    # The interpreter removes the target record after a quarantine only when
    # it ended a superseded transaction: the step named QUARANTINE; the one
    # that moves a malformed backup aside keeps it.
    out.append("/* Does a quarantine at step S that answered 0 end the record? */")
    if "QUARANTINE" in steps:
        out.append("#define RECORD_ENDS_WITH_QUARANTINE(s) (s == S_QUARANTINE)")
    else:
        out.append("#define RECORD_ENDS_WITH_QUARANTINE(s) false")
    out.append("")

    out.append("#ifndef TABLE_FROM_FILE")
    out.append("/* A procedure starts at the step of its first row. */")
    out.append("inline first_step(p, s) {")
    out.append("  if")
    for procedure in PROCEDURES:
        first = next(row[2] for row in rows if row[1] == procedure)
        out.append(f"  :: p == P_{procedure} -> s = S_{first}")
    out.append("  fi")
    out.append("}")
    out.append("")

    out.append("/* The row for procedure P, step S and status ST; ANY is the step's")
    out.append("   default. A status with no row at all is a hole in the table. */")
    out.append("inline decide(p, s, st, act, tgt) {")
    out.append("  if")
    for procedure in PROCEDURES:
        for step in dict.fromkeys(row[2] for row in rows if row[1] == procedure):
            own = [row for row in rows if row[1] == procedure and row[2] == step]
            out.append(f"  :: p == P_{procedure} && s == S_{step} ->")
            out.append("    if")
            default = None
            for number, _, _, status, action, target in own:
                if status == "ANY":
                    default = (number, action, target)
                    continue
                out.append(f"    :: st == {status_code(status)} -> act = A_{action}; tgt = {target_code(action, target)}"
                           f" {ROW_TAG}{number} */")
            if default:
                number, action, target = default
                out.append(f"    :: else -> act = A_{action}; tgt = {target_code(action, target)} {ROW_TAG}{number} */")
            else:
                out.append("    :: else -> printf(\"no row for status %d\\n\", st); assert(false)")
            out.append("    fi")
    out.append("  :: else -> printf(\"no rows for step %d\\n\", s); assert(false)")
    out.append("  fi")
    out.append("}")
    out.append("#else")
    out.extend(FROM_FILE.splitlines())
    out.append("#endif")
    return "\n".join(out) + "\n"


# The same first_step and decide, reading the rows from the file that
# OVRIK_MODEL_TABLE names (what numeric_table writes) when the verifier
# starts: one verifier, compiled once, then checks any table with the same
# steps. Used by model/mutate_table; model/check compiles the rows in, so
# that SPIN can name the rows that never fired. The driver's variables are
# fixed here: procedure, step, status, act, tgt.
FROM_FILE = r"""c_decl {
  static int table_loaded;
  static unsigned char table_first[8];
  static unsigned char table_rows[1024][5];
  static int table_count;
  static void table_load(void) {
    const char *path;
    FILE *file;
    int p, s, st, act, tgt;
    if (table_loaded)
      return;
    path = getenv("OVRIK_MODEL_TABLE");
    file = path != NULL ? fopen(path, "r") : NULL;
    if (file == NULL || fscanf(file, "%d %d %d", &p, &s, &st) != 3) {
      fprintf(stderr, "pan: OVRIK_MODEL_TABLE names no table\n");
      exit(2);
    }
    table_first[1] = p; table_first[2] = s; table_first[3] = st;
    while (table_count < 1024 && fscanf(file, "%d %d %d %d %d", &p, &s, &st, &act, &tgt) == 5) {
      table_rows[table_count][0] = p; table_rows[table_count][1] = s; table_rows[table_count][2] = st;
      table_rows[table_count][3] = act; table_rows[table_count][4] = tgt;
      table_count++;
    }
    fclose(file);
    table_loaded = 1;
  }
  /* act 0 when the step has no row for the status: a hole in the table */
  static void table_decide(int p, int s, int st, unsigned char *act, unsigned char *tgt) {
    int i, any = -1;
    *act = 0; *tgt = 0;
    for (i = 0; i < table_count; i++)
      if (table_rows[i][0] == p && table_rows[i][1] == s) {
        if (table_rows[i][2] == st) {
          *act = table_rows[i][3]; *tgt = table_rows[i][4];
          return;
        }
        if (table_rows[i][2] == 255)
          any = i;
      }
    if (any >= 0) {
      *act = table_rows[any][3]; *tgt = table_rows[any][4];
    }
  }
}
inline first_step(p, s) {
  c_code { table_load(); Pdriver->step = table_first[Pdriver->procedure]; }
}
inline decide(p, s, st, act, tgt) {
  c_code { table_load(); table_decide(Pdriver->procedure, Pdriver->step, Pdriver->status, &Pdriver->act, &Pdriver->tgt); };
  if :: act == 0 -> printf("no row for status %d\n", st); assert(false) :: else fi
}"""


def numeric_table(steps, rows):
    """The rows as numbers, for a verifier built with TABLE_FROM_FILE: the
    first step of each procedure, then one row a line (ANY as 255)."""
    step_number = {name: index for index, name in enumerate(steps, 1)}
    status_number = {name: STATUS_BASE + index for index, name in enumerate(NAMED_STATUSES)}
    lines = [" ".join(str(step_number[next(row[2] for row in rows if row[1] == procedure)])
                      for procedure in PROCEDURES)]
    for _, procedure, step, status, action, target in rows:
        code = 255 if status == "ANY" else int(status) if status.isdigit() else status_number[status]
        if action in ("GOTO", "REPEAT_ONCE"):
            aim = step_number[target]
        elif action == "FINISH":
            aim = status_number[target]
        else:
            aim = 0
        lines.append(f"{PROCEDURES.index(procedure) + 1} {step_number[step]} {code} "
                     f"{ACTIONS.index(action) + 1} {aim}")
    return "\n".join(lines) + "\n"


def row_lines(generated):
    """Maps each line number of the generated Promela that decides a row to
    that row's line number in the table."""
    lines = {}
    for number, line in enumerate(generated.splitlines(), 1):
        match = ROW_LINE.search(line)
        if match:
            lines[number] = int(match.group(1))
    return lines


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 64
    with open(argv[1], encoding="utf-8") as source:
        text = source.read()
    try:
        steps, rows = parse(text)
    except TableError as error:
        print(f"generate.py: {argv[1]}: {error}", file=sys.stderr)
        return 65
    with open(argv[2], "w", encoding="utf-8") as target:
        target.write(generate(steps, rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
