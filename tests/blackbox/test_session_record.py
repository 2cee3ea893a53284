"""The session's target record outlives a damaged backup: once the backup of
a connected session has been moved aside, nothing else remembers which VPN
servers may still be in force. Every procedure then ends needing an
administrator while those servers are in force, and none ever records a VPN
target as the original; once they are gone (put right by hand), or the
administrator clears the record, the procedures work again."""

import os
import unittest

import sandbox as sb
import sessions
import test_transaction_table as table
from sandbox import BACKUP, STATE, Sandbox, get_dns, read_backup, set_dns, write_backup

SERVICE = table.SERVICE
ORIGINAL = table.ORIGINAL
ADDRESSES = table.ADDRESSES
OTHER_SERVERS = ["8.8.4.4"]
RECORD = STATE + "/session-target"


def damage_backup(box):
    """The backup of the open transaction, made malformed as a disk might
    (an envelope field of the wrong type), with the same owner and mode."""
    content = read_backup(box)
    os.unlink(box.path(BACKUP))
    write_backup(box, dict(content, OriginalExists=1))


def vpn_targets(*server_lists):
    return [table.target(servers) for servers in server_lists]


class TargetRecord(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        sessions.require_program(self)

    def connected_then_damaged(self, box, servers):
        """A session connected with `servers` that crashed, leaving its
        backup damaged and its servers in force."""
        table.reach(box, "A", ORIGINAL)
        session = sessions.run(box, "connect", SERVICE, *servers)
        self.assertEqual(session.status, 0, session)
        damage_backup(box)

    def assert_never_recorded_a_target(self, box, targets):
        backup = read_backup(box)
        if backup is not None:
            self.assertNotIn(backup.get("OriginalDNS"), targets, backup)

    def assert_needs_administrator(self, box, *args):
        session = sessions.run(box, *args)
        self.assertEqual(session.status, 78, session)
        self.assertEqual(session.outcome["outcome"], "needs-administrator")
        return session

    def test_a_damaged_backup_moved_aside_leaves_the_recorded_servers_remembered(self):
        for connect_servers, name in ((ADDRESSES, "same servers"), (OTHER_SERVERS, "other servers")):
            with self.subTest(name), Sandbox() as box:
                self.connected_then_damaged(box, OTHER_SERVERS)
                vpn = table.target(OTHER_SERVERS)
                targets = vpn_targets(OTHER_SERVERS, connect_servers)
                # The damaged backup is confirmed and moved aside; the
                # recorded servers are in force: no new transaction.
                first = self.assert_needs_administrator(box, "connect", SERVICE, *connect_servers)
                self.assertIsNotNone(first.outcome["quarantined"], first)
                self.assertIn(" ".join(OTHER_SERVERS), first.outcome["explanation"])
                # Clicking Connect again, disconnecting, recovering: the same.
                for args in (("connect", SERVICE, *connect_servers), ("disconnect",), ("recover",)):
                    session = self.assert_needs_administrator(box, *args)
                    self.assertEqual([run["argv"][:1] for run in session.runs], [["target-matches"]], session)
                    self.assertEqual(session.runs[0]["argv"][2:], OTHER_SERVERS)
                    self.assertEqual(get_dns(box, SERVICE), vpn)
                    self.assertIsNone(box.describe(BACKUP))
                self.assert_never_recorded_a_target(box, targets)
                # Put right by hand: connect works again, on the real original.
                set_dns(box, SERVICE, ORIGINAL)
                session = sessions.run(box, "connect", SERVICE, *connect_servers)
                self.assertEqual(session.status, 0, session)
                self.assertEqual(read_backup(box)["OriginalDNS"], ORIGINAL)
                session = sessions.run(box, "disconnect")
                self.assertEqual(session.status, 0, session)
                self.assertEqual(get_dns(box, SERVICE), ORIGINAL)
                self.assertIsNone(box.describe(RECORD))

    def test_the_administrator_clears_the_record(self):
        with Sandbox() as box:
            self.connected_then_damaged(box, ADDRESSES)
            self.assert_needs_administrator(box, "recover")
            session = sessions.run(box, "forget-target")
            self.assertEqual((session.status, session.runs), (0, []), session)
            self.assertIsNone(box.describe(RECORD))
            # What is in force now is the administrator's to have judged.
            session = sessions.run(box, "recover")
            self.assertEqual(session.status, 0, session)

    def test_the_record_ends_with_its_transaction(self):
        cases = [
            # (how the transaction ends, staged after connect, outcome)
            ("disconnect", None, 0),
            ("recover", None, 0),
            ("disconnect", table.FOREIGN, 75),  # superseded and quarantined
        ]
        for procedure, foreign, status in cases:
            with self.subTest(procedure=procedure, foreign=foreign), Sandbox() as box:
                table.reach(box, "A", ORIGINAL)
                self.assertEqual(sessions.run(box, "connect", SERVICE, *ADDRESSES).status, 0)
                self.assertEqual(box.describe(RECORD), ("file", 0, 0, 0o600))
                if foreign is not None:
                    set_dns(box, SERVICE, foreign)
                session = sessions.run(box, procedure)
                self.assertEqual(session.status, status, session)
                self.assertIsNone(box.describe(RECORD))

    def test_a_damaged_record_needs_an_administrator_until_cleared(self):
        for damage in (b"", b"ovrik-dnsctl-session target record 1\nservice X\n", None):
            with self.subTest(damage=damage), Sandbox() as box:
                table.reach(box, "A", ORIGINAL)
                self.assertEqual(sessions.run(box, "connect", SERVICE, *ADDRESSES).status, 0)
                if damage is None:
                    # One flipped bit in an otherwise whole record.
                    data = bytearray(box.read(RECORD))
                    data[len(data) // 2] ^= 0x01
                    damage = bytes(data)
                os.unlink(box.path(RECORD))
                box.make_file(RECORD, damage)
                for args in (("connect", SERVICE, *ADDRESSES), ("disconnect",), ("recover",)):
                    session = self.assert_needs_administrator(box, *args)
                    self.assertEqual(session.runs, [], session)
                    self.assertIn("forget-target", session.outcome["explanation"])
                self.assertEqual(sessions.run(box, "forget-target").status, 0)
                self.assertEqual(sessions.run(box, "disconnect").status, 0)
                self.assertEqual(get_dns(box, SERVICE), ORIGINAL)


if __name__ == "__main__":
    unittest.main()
