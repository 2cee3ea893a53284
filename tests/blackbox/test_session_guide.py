"""The integration guide's decision tables are the library's table, row for
row, and the declarations it shows are the header's: the guide cannot tell a
helper's developer one thing while the library does another.

The library's table is read from client/decision_table.def (one DECISION or
STEP call per line), rendered as the guide shows it, and compared with the
tables under the guide's "Decision tables" heading. On a mismatch the test
prints the tables as they should stand; `python3 test_session_guide.py
--print` prints them too."""

import collections
import os
import re
import sys
import unittest

from test_docs import DOCS, SOURCE_DIR

TABLE = os.path.join(os.path.abspath(SOURCE_DIR), "client", "decision_table.def")
GUIDE = os.path.join(DOCS, "integration.md")
HEADER = os.path.join(os.path.abspath(SOURCE_DIR), "client", "ovrik_dnsctl_client.h")

Decision = collections.namedtuple("Decision", "procedure step status action target")
_COMMENT = re.compile(r"/\*.*?\*/", re.S)
_STRUCT = re.compile(r"typedef struct (\w+) \{(.*?)\} \1;", re.S)
_DECISION = re.compile(r"^DECISION\((\w+), (\w+), (\w+), (\w+), (\w+|-)\)$", re.M)
_STEP = re.compile(r"^STEP\((\w+), (\w+)\)$", re.M)

PROCEDURES = {"CONNECT": "Connect", "DISCONNECT": "Disconnect", "RECOVER": "Recover"}
# What each kind of step runs, as the guide names it.
RUNS = {"SNAPSHOT": "`snapshot`", "APPLY": "`apply`", "TARGET_MATCHES": "`target-matches`",
        "RESTORE": "`restore`", "DISCARD": "`discard-backup`", "QUARANTINE": "`quarantine-backup`",
        "INSPECT": "`ovrik-dnsctl-status --json`", "RECOVER": "the recover procedure",
        "RECORDED_MATCHES": "`target-matches` with the record's servers", "LOOK": "the look at the target record",
        "RECORD": "the writing of the target record"}


def read_table(path=TABLE):
    """([Decision] in file order, {step: what it runs})."""
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    return ([Decision(*match) for match in _DECISION.findall(text)],
            dict(_STEP.findall(text)))


def action_text(decision):
    if decision.action == "RETRY":
        return "`RETRY`"
    return "`%s` `%s`" % (decision.action, decision.target)


def render(decisions, steps):
    """{procedure: [table line]}: one line per step and action, its statuses
    in the table's order, the steps in the order of their first row."""
    tables = {}
    for procedure in PROCEDURES:
        groups = collections.OrderedDict()
        for decision in decisions:
            if decision.procedure == procedure:
                key = (decision.step, action_text(decision))
                groups.setdefault(key, []).append(decision.status)
        lines = ["| Step | Result | Next |", "|---|---|---|"]
        for (step, action), statuses in groups.items():
            shown = ", ".join(status if status.isdigit() else "`%s`" % status for status in statuses)
            lines.append("| `%s` (%s) | %s | %s |" % (step, RUNS[steps[step]], shown, action))
        tables[procedure] = lines
    return tables


def struct_fields(text):
    """{name: [field declaration]} for every typedef struct in TEXT, with
    comments dropped and white space collapsed."""
    text = _COMMENT.sub(" ", text)
    return {name: [" ".join(field.split()) for field in body.split(";") if field.strip()]
            for name, body in _STRUCT.findall(text)}


def guide_code(path=GUIDE):
    """The guide's C blocks, as one text."""
    with open(path, encoding="utf-8") as handle:
        return "\n".join(re.findall(r"^```c\n(.*?)^```$", handle.read(), re.M | re.S))


def field_mismatches(shown_text, header_text):
    """What the records shown in SHOWN_TEXT say that the header's do not: a
    record the header lacks, a field it lacks (a name or a type that
    differs), or fields in another order. The guide may leave fields out."""
    shown, header = struct_fields(shown_text), struct_fields(header_text)
    problems = []
    for name, fields in shown.items():
        if name not in header:
            problems.append("%s: not in the header" % name)
            continue
        missing = [field for field in fields if field not in header[name]]
        problems.extend("%s: the header has no field `%s;`" % (name, field) for field in missing)
        positions = [header[name].index(field) for field in fields if field not in missing]
        if positions != sorted(positions):
            problems.append("%s: the fields are in another order than the header's" % name)
    return problems


def guide_tables(path=GUIDE):
    """{procedure: [table line]} under the guide's "### Name (`PROCEDURE`)"
    headings of its "Decision tables" section."""
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    match = re.search(r"^## Decision tables\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    assert match, "the guide has no Decision tables section"
    tables = {}
    current = None
    for line in match.group(1).splitlines():
        heading = re.match(r"^### .*\(`(\w+)`\)$", line)
        if heading:
            current = tables.setdefault(heading.group(1), [])
        elif current is not None and line.startswith("|"):
            current.append(line)
    return tables


class GuideTables(unittest.TestCase):
    maxDiff = None

    def test_the_guide_shows_the_library_table_row_for_row(self):
        decisions, steps = read_table()
        self.assertTrue(decisions)
        expected = render(decisions, steps)
        found = guide_tables()
        for procedure in PROCEDURES:
            with self.subTest(procedure):
                self.assertEqual(found.get(procedure), expected[procedure],
                                 "the guide's table should read:\n" + "\n".join(expected[procedure]))

    def test_the_guides_declarations_are_the_headers(self):
        with open(GUIDE, encoding="utf-8") as handle:
            blocks = re.findall(r"^```c\n(.*?)^```$", handle.read(), re.M | re.S)
        with open(HEADER, encoding="utf-8") as handle:
            header = " ".join(handle.read().split())
        self.assertTrue(blocks)
        shown = blocks[0]
        # Every function shown, with its parameters, and every outcome's value.
        declarations = re.findall(r"^\w[^;{}]*\([^;]*\);", shown, re.M | re.S)
        self.assertTrue(any("ovrik_session_connect(" in declaration for declaration in declarations))
        for declaration in declarations:
            self.assertIn(" ".join(declaration.split()), header)
        constants = re.findall(r"(OVRIK_\w+) = (\d+)", shown)
        self.assertEqual(len(constants), 4)
        for name, value in constants:
            self.assertIn("%s = %s," % (name, value), header)

    def test_the_guides_records_have_the_headers_fields(self):
        # Read at test time: the header may change under the guide.
        shown = guide_code()
        with open(HEADER, encoding="utf-8") as handle:
            header = handle.read()
        records = struct_fields(shown)
        self.assertIn("ovrik_session_config", records)
        self.assertIn("ovrik_session_result", records)
        self.assertEqual(field_mismatches(shown, header), [])

    def test_a_record_that_drifted_from_the_header_is_caught(self):
        shown = guide_code()
        with open(HEADER, encoding="utf-8") as handle:
            header = handle.read()
        edits = [
            ("a field's type", "unsigned attempts;", "int attempts;"),
            ("a field's name", "unsigned runs;", "unsigned run_count;"),
            ("a field the header lacks", "    unsigned runs;\n", "    unsigned runs;\n    int flags;\n"),
            ("an array's size", "explanation[OVRIK_SESSION_EXPLANATION_CAPACITY];", "explanation[64];"),
            ("two fields swapped", "    ovrik_session_outcome outcome;\n    unsigned runs;\n",
             "    unsigned runs;\n    ovrik_session_outcome outcome;\n"),
            ("a record's name", "} ovrik_session_result;", "} ovrik_session_results;"),
        ]
        for what, old, new in edits:
            with self.subTest(what):
                self.assertIn(old, shown)
                edited = shown.replace(old, new)
                if what == "a record's name":
                    edited = edited.replace("typedef struct ovrik_session_result {",
                                            "typedef struct ovrik_session_results {")
                self.assertNotEqual(field_mismatches(edited, header), [])

    def test_the_reading_of_the_table_misses_no_row(self):
        # A row the pattern did not match would vanish from both sides.
        with open(TABLE, encoding="utf-8") as handle:
            calls = [line for line in handle if line.startswith(("DECISION(", "STEP("))]
        decisions, steps = read_table()
        self.assertEqual(len(calls), len(decisions) + len(steps))


if __name__ == "__main__":
    if sys.argv[1:] == ["--print"]:
        for procedure, lines in render(*read_table()).items():
            print("### %s (`%s`)\n\n%s\n" % (PROCEDURES[procedure], procedure, "\n".join(lines)))
    else:
        unittest.main()
