"""The generator turns every row of the session's table into the model's
decisions, and refuses a table that the model would misread."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

MODEL_DIR = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(os.path.dirname(MODEL_DIR), "client", "decision_table.def")

# Enough of a table for each procedure to have a first step.
BASE = """STEP(SNAPSHOT, SNAPSHOT)
STEP(APPLY, APPLY)
STEP(RESTORE, RESTORE)
DECISION(CONNECT, SNAPSHOT, 0, GOTO, APPLY)
DECISION(CONNECT, APPLY, ANY, FINISH, REACHED)
DECISION(DISCONNECT, RESTORE, ANY, FINISH, REACHED)
DECISION(RECOVER, RESTORE, ANY, FINISH, REACHED)
"""


def generate(text):
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "table.def")
        target = os.path.join(work, "table.pml")
        with open(source, "w", encoding="utf-8") as handle:
            handle.write(text)
        done = subprocess.run([sys.executable, os.path.join(MODEL_DIR, "generate.py"), source, target],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        output = ""
        if done.returncode == 0:
            with open(target, encoding="utf-8") as handle:
                output = handle.read()
        return done.returncode, output, done.stderr


class GenerateTest(unittest.TestCase):
    def test_every_row_of_the_real_table_becomes_one_decision(self):
        with open(TABLE, encoding="utf-8") as handle:
            text = handle.read()
        status, output, errors = generate(text)
        self.assertEqual(status, 0, errors)
        rows = re.findall(r"^DECISION\((\w+), (\w+), (\w+), (\w+), ([\w-]+)\)$", text, re.MULTILINE)
        self.assertTrue(rows)
        # Rebuild (procedure, step, status) -> (action, target) from the
        # generated Promela and compare it with the table, row by row.
        decided = {}
        procedure = step = None
        for line in output.splitlines():
            head = re.match(r"\s*:: p == P_(\w+) && s == S_(\w+) ->$", line)
            if head:
                procedure, step = head.groups()
                continue
            row = re.match(r"\s*:: (?:st == (\w+)|else) -> act = A_(\w+); tgt = (\w+) /\* row \d+ \*/$", line)
            if row:
                status = row.group(1) or "ANY"
                status = status[len("ST_"):] if status.startswith("ST_") else status
                decided[(procedure, step, status)] = (row.group(2), row.group(3))
        expected = {}
        for procedure, step, status, action, target in rows:
            code = "0" if target == "-" else ("S_" if action in ("GOTO", "REPEAT_ONCE") else "ST_") + target
            expected[(procedure, step, status)] = (action, code)
        self.assertEqual(decided, expected)

    def test_tables_the_model_would_misread_are_refused(self):
        cases = [
            ("undeclared step", "DECISION(CONNECT, INSPECT, 0, GOTO, APPLY)"),
            ("goto to an outcome", "DECISION(CONNECT, SNAPSHOT, 75, GOTO, REACHED)"),
            ("finish with a step", "DECISION(CONNECT, SNAPSHOT, 75, FINISH, APPLY)"),
            ("unknown status name", "DECISION(CONNECT, SNAPSHOT, TIMEOUT, FINISH, REACHED)"),
            ("duplicate row", "DECISION(CONNECT, SNAPSHOT, 0, GOTO, APPLY)"),
            ("exhausted row that retries", "DECISION(CONNECT, SNAPSHOT, EXHAUSTED, RETRY, -)"),
            ("step that runs nothing known", "STEP(REBOOT, REBOOT)"),
            ("row the pattern cannot read", "DECISION(CONNECT, SNAPSHOT, 74 RETRY, -)"),
            # The model no longer counts runs: a loop is refused here, for
            # every row and not only those a search reaches.
            ("loop between steps", "DECISION(CONNECT, APPLY, 75, GOTO, SNAPSHOT)"),
            ("recover running a procedure as a step", "STEP(AGAIN, RECOVER)\nDECISION(RECOVER, AGAIN, ANY, FINISH, REACHED)"),
        ]
        for name, line in cases:
            with self.subTest(name):
                status, _, errors = generate(BASE + line + "\n")
                self.assertEqual(status, 65, errors)
                self.assertIn("generate.py:", errors)

    def test_each_decision_names_its_row(self):
        # model/check names the rows that never fired from these tags.
        with open(TABLE, encoding="utf-8") as handle:
            text = handle.read()
        status, output, errors = generate(text)
        self.assertEqual(status, 0, errors)
        sys.path.insert(0, MODEL_DIR)
        import generate as generator
        tagged = generator.row_lines(output)
        table_lines = text.splitlines()
        self.assertEqual(len(tagged), sum(1 for line in table_lines if line.startswith("DECISION(")))
        for generated_line, table_line in tagged.items():
            self.assertTrue(table_lines[table_line - 1].startswith("DECISION("), table_line)

    def test_a_procedure_without_rows_is_refused(self):
        text = "\n".join(line for line in BASE.splitlines() if not line.startswith("DECISION(RECOVER"))
        status, _, errors = generate(text + "\n")
        self.assertEqual(status, 65)
        self.assertIn("RECOVER has no rows", errors)


if __name__ == "__main__":
    unittest.main()
