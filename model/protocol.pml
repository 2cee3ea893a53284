/*
 * The DNS transaction of ovrik-dnsctl as a whole: the helper's procedures
 * (connect, disconnect, recover) taken from the session's decision table,
 * the tool's commands cut into the steps that a crash can separate, the
 * procedure lock and the target record, a second driver (the boot job's
 * recover), another program writing the store between any two steps,
 * crashes followed by recovery, a backup damaged in place, and a bounded
 * number of passing errors, kills, unexpected statuses and deadlines.
 *
 * decision_table.pml is generated from client/decision_table.def by
 * model/generate.py; model/check generates it and runs this model in each
 * configuration and every mutant. By hand:
 *   python3 model/generate.py client/decision_table.def OUT/decision_table.pml
 *   spin -E-IOUT [-DMUTANT_APPLY_REREAD] -a model/protocol.pml
 *   gcc -O2 -DSAFETY -DCOLLAPSE -o pan pan.c && ./pan
 *
 * Values: the entry holds the original (or nothing, ABSENT), another
 * program's value, or one of two sessions' targets, TA and TB (the same VPN
 * connecting to different servers). Whether a value in force was put there
 * by apply (a VPN target) or by anyone else is a ghost flag beside it: the
 * user's own setting may equal a target, and another program may write a
 * target's value, and the tool cannot tell either from its own write.
 */
#include "decision_table.pml"

#ifndef CYCLES
#define CYCLES 1             /* connect and disconnect, this many times over */
#endif
#ifndef CYCLES_AFTER_CRASH
#define CYCLES_AFTER_CRASH 0 /* at least this many rounds left after a crash's recover */
#endif
#ifndef ATTEMPTS
#define ATTEMPTS 2           /* runs of one step before its EXHAUSTED row */
#endif
#ifndef FAULTS
#define FAULTS 2             /* passing errors in all: 69, 73, 74, 78, FAILED, BUSY, a killed run */
#endif
#ifndef UNEXPECTED
#define UNEXPECTED 0         /* statuses no retry mends: 64, 65, 70, 77, NOT_STARTABLE, UNRECORDABLE */
#endif
#ifndef CRASHES
#define CRASHES 1            /* deaths of helper and tool, power losses among them */
#endif
#ifndef FOREIGN_WRITES
#define FOREIGN_WRITES 1     /* changes or removals of the entry by another program */
#endif
#ifndef GIVE_UPS
#define GIVE_UPS 0           /* a procedure deadline that passes, or a lock wait that ends */
#endif
#ifndef DAMAGES
#define DAMAGES 0            /* a valid backup damaged in place */
#endif
#ifndef BOOT_RUNS
#define BOOT_RUNS 0          /* runs of recover by the boot job, a second driver */
#endif
/* -DRECOVER_FIRST: the helper starts with recover, as it does when it
   starts, before its rounds */
#ifndef STARTS
#define STARTS 1             /* which starting states, a set of bits: see init */
#endif

mtype = {
  ABSENT, ORIG, FOREIGN, TA, TB,    /* what the entry holds, and what files record of it */
  NOTHING,                          /* no quarantined file, no record, or nothing usable */
  NONE, VALID, MALFORMED, UNSAFE,   /* the backup file "dns-original.plist" */
  DAMAGED,                          /* a target record that cannot be read */
  FOREIGN_B                         /* a second value of another program's, with -DFOREIGN2 */
};

mtype entry;                 /* the store's entry for the service */
bool entry_ours;             /* ghost: apply put it there (a VPN target in force) */
mtype persistent;            /* what the store shows again after a reboot */
mtype backup = NONE;         /* the state directory as the running system sees it */
mtype backup_orig = NOTHING; /* the original a valid backup records */
bool backup_orig_ours;       /* ghost: that original was a VPN target in force */
mtype backup_target = NOTHING;
mtype quarantined = NOTHING; /* what the newest quarantined file records */
mtype record = NOTHING;      /* "session-target": TA, TB, DAMAGED or NOTHING */
mtype d_backup = NONE;       /* the state directory as it is on stable storage */
mtype d_backup_orig = NOTHING;
bool d_backup_orig_ours;
mtype d_backup_target = NOTHING;
mtype d_quarantined = NOTHING;
mtype d_record = NOTHING;

byte faults = FAULTS;
byte unexpected = UNEXPECTED;
byte crashes = CRASHES;
byte foreign_writes = FOREIGN_WRITES;
byte give_ups = GIVE_UPS;
byte damages = DAMAGES;
bool started;
byte lock_holder;            /* the procedure lock: 0, or the driver's _pid + 1 */
bool boot_active;            /* the boot job is inside a procedure */

#define SYNC_DIRECTORY \
  d_backup = backup; d_backup_orig = backup_orig; d_backup_orig_ours = backup_orig_ours; \
  d_backup_target = backup_target; d_quarantined = quarantined; d_record = record

/* Ghost state, kept for the properties only. A run begins: what its
   driver decides next rests on what it reads from there on, and a second
   driver sees the world move under its own procedure. */
#if BOOT_RUNS > 0
#define OTHER_DRIVER_SEES_A_CHANGE \
  world_moved[1 - boot] = true; disturbed[1 - boot] = true; interfered[1 - boot] = true
#else
#define OTHER_DRIVER_SEES_A_CHANGE skip
#endif
#define RUN_BEGINS world_moved[boot] = false; OTHER_DRIVER_SEES_A_CHANGE

mtype precious;              /* what the user must get back: the original, or a newer foreign value */
mtype legacy_target = NOTHING; /* a target in force under a transaction opened before records existed */
bool in_window;              /* between a command's re-read and its write or removal */
bool foreign_in_window;      /* another program wrote inside that window */
mtype precious_at_reread = NOTHING;
bool disturbed[2];           /* by driver: the other driver ran something inside its procedure */
bool interfered[2];          /* by driver: that, or another program wrote, or the disk damaged a file */
bool world_moved[2];         /* by driver: another program wrote, or the disk damaged the backup, since
                                its run began */

#define SET_ENTRY(v, ours) entry = v; entry_ours = ours; legacy_target = NOTHING

/* Each assertion names its property, so that a failure says which one. */
bit original_kept = 1;               /* property 1 */
bit no_target_left = 1;              /* property 2 */
bit no_stale_write = 1;              /* property 3 */
bit recover_settles = 1;             /* property 4 */
bit connect_reaches = 1;             /* property 4 */
bit outcome_honest = 1;              /* property 5 */
bit no_target_as_original = 1;       /* property 6 */

/*
 * Property 1, the original is never lost: at every moment what the user
 * must get back is in force, or recorded in the backup, or recorded in the
 * newest quarantined file while no VPN target is in force. A foreign write
 * makes its value what must come back (it is newer than the original). A
 * backup damaged in place while it was the only record takes the original
 * with it (NOTHING): no protocol brings that back.
 */
#define ORIGINAL_KEPT \
  (precious == NOTHING || (entry == precious && !entry_ours) || \
   (backup == VALID && backup_orig == precious && !backup_orig_ours) || \
   (quarantined == precious && !entry_ours))

/*
 * Property 2, no target left behind: at every moment a VPN target in force
 * is protected, by a valid backup of that target whose original is not a
 * VPN target, or by the target record naming it, or by a record that
 * cannot be read (every procedure then stops for an administrator); a
 * transaction opened before records existed stands in for a record until
 * its target leaves. This is what UNAVAILABLE promises ("left open and
 * safe"), and every other outcome too.
 */
#define PROTECTED \
  (!entry_ours || (backup == VALID && backup_target == entry && !backup_orig_ours) || \
   record == entry || record == DAMAGED || legacy_target == entry)

/*
 * Property 6, no backup ever records a VPN target as the original: a
 * snapshot taken while a target that apply wrote is in force would make a
 * later restore put the VPN's servers back as the user's own.
 */
#define NO_TARGET_AS_ORIGINAL (!(backup == VALID && backup_orig_ours))

active proctype monitor() {
end:
  atomic {
    !(ORIGINAL_KEPT && NO_TARGET_AS_ORIGINAL && PROTECTED) ->
    assert(original_kept && ORIGINAL_KEPT);
    assert(no_target_as_original && NO_TARGET_AS_ORIGINAL);
    assert(no_target_left && PROTECTED)
  }
}

/*
 * Property 3, no write over a foreign value: when the tool writes the entry
 * it holds what the command's checks required (the original for apply, the
 * target for restore), unless another program wrote inside the documented
 * window between the command's re-read and its write: that write is lost by
 * design, and what must come back is again what it was at the re-read.
 * Likewise discard removes the backup only while the original is in force,
 * or after a foreign write inside its window. A value that another program
 * wrote and that equals the target is taken for the target (nothing can
 * tell them apart): restore puts the original back over it, and the
 * original is then what must come back.
 */
#define OPEN_WINDOW in_window = true; foreign_in_window = false; precious_at_reread = precious
#define CLOSE_WINDOW in_window = false; foreign_in_window = false; precious_at_reread = NOTHING
#define WRITE_OVER(expected) \
  assert(no_stale_write && (entry == expected || foreign_in_window)); \
  if :: foreign_in_window && entry != expected -> precious = precious_at_reread :: else fi; \
  in_window = false
#define REMOVE_BACKUP \
  assert(no_stale_write && (entry == backup_orig || foreign_in_window)); \
  in_window = false; backup = NONE

/* Another program sets the entry to its own value, to a value equal to a
   target, or removes it, at any moment, a bounded number of times; its
   change is also the machine's persistent setting, which the store shows
   again after a reboot. */
active proctype foreign_program() {
  started;
  do
  :: atomic {
       foreign_writes > 0 ->
       foreign_writes--;
       if
       :: SET_ENTRY(FOREIGN, false)
       :: SET_ENTRY(ABSENT, false)
       :: SET_ENTRY(ORIG, false)
#ifdef FOREIGN_TARGETS
       :: SET_ENTRY(TA, false)
       :: SET_ENTRY(TB, false)
#endif
#ifdef FOREIGN2
       :: SET_ENTRY(FOREIGN_B, false)
#endif
       fi;
       printf("TRAIL another program sets the entry to %e\n", entry);
       persistent = entry;
       precious = entry;
       foreign_in_window = foreign_in_window || in_window;
       world_moved[0] = true; world_moved[1] = true; interfered[0] = true; interfered[1] = true
     }
  :: atomic {
       damages > 0 && (record == TA || record == TB) ->
       damages--; record = DAMAGED; d_record = DAMAGED; world_moved[0] = true; world_moved[1] = true;
       interfered[0] = true; interfered[1] = true;
       printf("TRAIL the disk damages the record in place\n")
     }
  :: atomic {
       /* while a VPN target is in force, so that the backup is the only
          record of the original, which goes with it */
       damages > 0 && backup == VALID && entry_ours && legacy_target == NOTHING ->
       damages--; precious = NOTHING;
       backup = MALFORMED; d_backup = MALFORMED;
       world_moved[0] = true; world_moved[1] = true; interfered[0] = true; interfered[1] = true;
       printf("TRAIL the disk damages the backup in place\n")
     }
  :: else -> break
  od
}

#ifdef SECOND_WRITER
/* A snapshot that does not hold the transaction lock, as a writer outside
   the lock's protection would: it loads, reads and renames as snapshot does. */
active proctype second_writer() {
  mtype seen;
  started;
  atomic { if :: backup != NONE -> goto gone :: else fi; printf("TRAIL second writer finds no backup\n") }
  atomic { seen = entry; printf("TRAIL second writer reads %e\n", seen) }
  atomic {
#ifndef MUTANT_SNAPSHOT_EXCLUSIVE_RENAME
    if :: backup != NONE -> goto gone :: else fi;
#endif
    /* property 6 judges the helper's own snapshots, which look at the
       record first; what the outsider read is taken at face value */
    backup = VALID; backup_orig = seen; backup_orig_ours = false; backup_target = TA;
    world_moved[0] = true; interfered[0] = true;
    printf("TRAIL second writer renames its backup (original %e) into place\n", seen)
  }
  atomic { SYNC_DIRECTORY }
gone: skip
}
#endif

/* What one run left for the next decision, forgotten once taken. */
#define FORGET_RUN status = 0; act = 0; tgt = 0; runs_what = 0

/* Helper and tool die (the machine runs on), or the power fails: the
   state directory is back at its last sync or has kept everything, and the
   dynamic store is built anew from the machine's settings at boot. The
   helper then runs recover, and what rounds are left. Only the helper's
   own runs crash, while the boot job, a process of its own, is not inside
   a procedure; a crash there would leave what the helper's recover meets
   after one of its own. */
#ifndef STORE_SURVIVES_REBOOT
#define REBUILD_STORE SET_ENTRY(persistent, false); precious = persistent
#else
#define REBUILD_STORE skip
#endif
#define CRASH \
  atomic { \
    crashes > 0 && !boot && !boot_active -> \
    crashes--; CLOSE_WINDOW; lock_holder = 0; RELEASE_TOOL_LOCK; \
    if \
    :: printf("TRAIL helper and tool die\n") \
    :: printf("TRAIL power loss\n"); \
       if \
       :: skip \
       :: backup = d_backup; backup_orig = d_backup_orig; backup_orig_ours = d_backup_orig_ours; \
          backup_target = d_backup_target; quarantined = d_quarantined; record = d_record \
       fi; \
       SYNC_DIRECTORY; REBUILD_STORE \
    fi; \
    if :: cycles < CYCLES_AFTER_CRASH -> cycles = CYCLES_AFTER_CRASH :: else fi; \
    next_procedure = P_RECOVER; FORGET_RUN; reading = NOTHING; reading_ours = false; had_backup = false; \
    which = NOTHING; in_sub = false; outer_step = 0; outer_attempts = 0; outer_faulted = false; \
    applied_here = false; rolled_back = false; superseded_here = false \
  }; \
  goto procedure_start

/* A passing error with status CODE may end the step here. */
#define MAY_FAIL(code, out) \
  if \
  :: faults > 0 -> printf("TRAIL   passing error, %d\n", code); faults--; faulted = true; status = code; goto out \
  :: true \
  fi

/* After a step with an effect, helper and tool may die here (the helper's
   own runs only, while the boot job is not inside a procedure), or the
   tool alone be killed (the driver sees it signalled). A crash between two
   readings leaves what a crash after the last effect before them leaves,
   so these points stand for a crash at any step. */
#define MAY_CRASH(out) \
  if \
  :: CRASH \
  :: true \
  fi
#define MAY_DIE(out) \
  if \
  :: CRASH \
  :: faults > 0 -> printf("TRAIL   the run is killed\n"); faults--; faulted = true; status = ST_SIGNALLED; goto out \
  :: true \
  fi

/*
 * Every run of the tool starts alike, whatever its command: it opens the
 * state directory's tree and syncs it, then takes the lock, and either can
 * fail with 74 before the command has looked at anything. The sync makes
 * durable whatever an earlier run renamed or removed and could not sync. A
 * 74 from the lock, after the sync, leaves the directory more durable than
 * a 74 before it, so the earlier failure stands for both. A run killed
 * before its first change (at its first reading, say) leaves what one
 * killed here leaves; a status that no retry mends (a usage or permission
 * error, a tool that cannot be started at all) also comes before anything.
 */
/* The tool's transaction lock, which each run takes after its start-up
   sync and holds to its end. With one driver at a time (the procedure
   lock) no two runs ever meet at it, so it is modelled only where two
   drivers run: there the inspector also finds it held and answers BUSY. */
#if BOOT_RUNS > 0
byte tool_lock;
#define TAKE_TOOL_LOCK atomic { tool_lock == 0 -> tool_lock = _pid + 1; OTHER_DRIVER_SEES_A_CHANGE }
#define RELEASE_TOOL_LOCK if :: tool_lock == _pid + 1 -> tool_lock = 0 :: else fi
#define TOOL_LOCK_HELD (tool_lock != 0)
#else
#define TAKE_TOOL_LOCK skip
#define RELEASE_TOOL_LOCK skip
#define TOOL_LOCK_HELD false
#endif

#define START_UP(out) \
  atomic { \
    RUN_BEGINS; \
    if \
    :: faults > 0 -> printf("TRAIL   passing error at start-up (the tree or the lock), 74\n"); \
       faults--; faulted = true; status = 74; goto out \
    :: faults > 0 -> printf("TRAIL   the run is killed before it reads anything\n"); \
       faults--; faulted = true; status = ST_SIGNALLED; goto out \
    :: unexpected > 0 -> unexpected--; faulted = true; \
       if \
       :: status = 64 :: status = 65 :: status = 70 :: status = 77 :: status = ST_NOT_STARTABLE \
       fi; \
       printf("TRAIL   a status no retry mends, %d\n", status); goto out \
    :: true \
    fi; \
    SYNC_DIRECTORY \
  }; \
  TAKE_TOOL_LOCK

inline tool_snapshot() {
  START_UP(snapshot_end);
  atomic {
    MAY_FAIL(78, snapshot_end);                    /* the backup's open or read failed */
    if :: backup == MALFORMED || backup == UNSAFE -> status = 78; goto snapshot_end :: else fi;
    had_backup = (backup == VALID);
    MAY_FAIL(69, snapshot_end);
    reading = entry; reading_ours = entry_ours;    /* the one reading */
    if
    :: had_backup ->
       /* a backup of another target is another transaction's */
       if
       :: backup_target == my_target && (reading == backup_orig || reading == my_target) -> status = 0
       :: else -> status = 75
       fi;
       /* a backup confirmed is made durable first, as the tool does */
       if :: status == 75 -> goto snapshot_end :: else -> goto snapshot_sync fi
    :: else
    fi
  }
  atomic {
    MAY_FAIL(74, snapshot_end);
    if
    :: unexpected > 0 -> unexpected--; faulted = true; status = ST_UNRECORDABLE;
       printf("TRAIL   the original cannot be recorded\n"); goto snapshot_end
    :: true
    fi;
    skip                                           /* created, written, forced, closed */
  }
  MAY_DIE(snapshot_end);
  atomic {
    if
    :: faults > 0 -> printf("TRAIL   passing error, 74\n"); faults--; faulted = true;
       status = 74; goto snapshot_end
    :: true
    fi;
#ifndef MUTANT_SNAPSHOT_EXCLUSIVE_RENAME
    if :: backup != NONE -> status = 75; goto snapshot_end :: else fi;
#endif
    backup = VALID; backup_orig = reading; backup_orig_ours = reading_ours; backup_target = my_target;
    printf("TRAIL   snapshot renames its backup (original %e, target %e) into place\n", reading, my_target)
  }
  MAY_DIE(snapshot_end);
snapshot_sync:
  atomic { MAY_FAIL(74, snapshot_end); SYNC_DIRECTORY; status = 0 }
snapshot_end: atomic { reading = NOTHING; reading_ours = false; had_backup = false; RELEASE_TOOL_LOCK }
}

inline tool_apply() {
  START_UP(apply_end);
  atomic {
    MAY_FAIL(78, apply_end);
    if :: backup != VALID -> status = 78; goto apply_end :: else fi;   /* none, or unusable */
    if :: backup_target != my_target -> status = 75; goto apply_end :: else fi;
    MAY_FAIL(69, apply_end);
    if
    :: entry == my_target -> status = 0; goto apply_end
    :: entry != my_target && entry != backup_orig -> status = 75; goto apply_end
    :: else
    fi
  }
#ifndef MUTANT_APPLY_REREAD
  atomic {
    MAY_FAIL(69, apply_end);
    if :: entry != backup_orig -> status = 75; goto apply_end :: else fi;
    OPEN_WINDOW
  }
#endif
  atomic {
    MAY_FAIL(69, apply_end);                       /* the store refused the value */
    printf("TRAIL   apply writes the target %e over %e\n", my_target, entry);
    WRITE_OVER(backup_orig); SET_ENTRY(my_target, true); applied_here = true
  }
  MAY_DIE(apply_end);
  atomic { MAY_FAIL(69, apply_end); if :: entry == my_target -> status = 0 :: else -> status = 69 fi }
apply_end: atomic { CLOSE_WINDOW; RELEASE_TOOL_LOCK }
}

inline tool_restore() {
  START_UP(restore_end);
  atomic {
    MAY_FAIL(78, restore_end);
    if
    :: backup == NONE -> status = 0; goto restore_end
    :: backup == MALFORMED || backup == UNSAFE -> status = 78; goto restore_end
    :: else
    fi;
    MAY_FAIL(69, restore_end);
    if :: entry == backup_orig -> status = 0; goto restore_end :: else fi;
#ifndef MUTANT_RESTORE_TARGET_CHECK
    if :: entry != backup_target -> status = 75; goto restore_end :: else fi
#endif
  }
  atomic {
    MAY_FAIL(69, restore_end);
#ifndef MUTANT_RESTORE_TARGET_CHECK
    if :: entry != backup_target -> status = 75; goto restore_end :: else fi;
#endif
    OPEN_WINDOW
  }
  atomic {
    MAY_FAIL(69, restore_end);
    printf("TRAIL   restore writes the original (%e) over %e\n", backup_orig, entry);
    /* another program's copy of the target is taken for the target */
    if :: !entry_ours && entry == backup_target && precious == entry -> precious = backup_orig :: else fi;
    WRITE_OVER(backup_target); SET_ENTRY(backup_orig, backup_orig_ours)
  }
  MAY_DIE(restore_end);
  atomic { MAY_FAIL(69, restore_end); if :: entry == backup_orig -> status = 0 :: else -> status = 69 fi }
restore_end: atomic { CLOSE_WINDOW; RELEASE_TOOL_LOCK }
}

inline tool_discard() {
  START_UP(discard_end);
  atomic {
    MAY_FAIL(78, discard_end);
    if
    :: backup == NONE -> status = 0; goto discard_end
    :: backup == MALFORMED || backup == UNSAFE -> status = 78; goto discard_end
    :: else
    fi;
    MAY_FAIL(69, discard_end);
    if :: entry != backup_orig -> status = 75; goto discard_end :: else fi
  }
#ifndef MUTANT_DISCARD_DOUBLE_CHECK
  atomic {
    MAY_FAIL(69, discard_end);
    if :: entry != backup_orig -> status = 75; goto discard_end :: else fi;
    OPEN_WINDOW
  }
#endif
  atomic {
    MAY_FAIL(74, discard_end);
    printf("TRAIL   discard-backup removes the backup while the entry is %e\n", entry);
    REMOVE_BACKUP
  }
  MAY_DIE(discard_end);
  atomic { MAY_FAIL(74, discard_end); SYNC_DIRECTORY; status = 0 }
discard_end: atomic { CLOSE_WINDOW; RELEASE_TOOL_LOCK }
}

inline tool_quarantine() {
  START_UP(quarantine_end);
  atomic {
    MAY_FAIL(74, quarantine_end);                  /* the inspection, or the rename, failed */
    MAY_FAIL(73, quarantine_end);                  /* no free name for the quarantined file */
    if
    :: backup == NONE -> status = 0; goto quarantine_end
    :: backup == UNSAFE -> status = 78; goto quarantine_end
    :: else
    fi;
    if :: backup == VALID -> quarantined = backup_orig :: else -> quarantined = NOTHING fi;
    backup = NONE;
    printf("TRAIL   quarantine-backup moves the backup aside\n")
  }
  MAY_DIE(quarantine_end);
  atomic { MAY_FAIL(74, quarantine_end); SYNC_DIRECTORY; status = 0 }
quarantine_end: atomic { RELEASE_TOOL_LOCK }
}

/* target-matches with the connection's target, or with the record's. */
inline tool_target_matches() {
  START_UP(target_matches_end);
  atomic {
    MAY_FAIL(69, target_matches_end);
    if :: entry == which -> status = 0 :: else -> status = 1 fi
  }
target_matches_end: atomic { which = NOTHING; RELEASE_TOOL_LOCK }
}

/* The inspector reads the backup and the store as the tool does; a passing
   read error is its own failure, never a reading of state E; a run of the
   tool holding the lock makes it answer BUSY. */
inline inspect() {
  atomic {
    RUN_BEGINS;
    MAY_FAIL(ST_FAILED, inspect_end);
    MAY_FAIL(ST_BUSY, inspect_end);
    if :: TOOL_LOCK_HELD -> status = ST_BUSY; goto inspect_end :: else fi;
    if
    :: unexpected > 0 -> unexpected--; faulted = true; status = ST_NOT_STARTABLE; goto inspect_end
    :: true
    fi;
    if
    :: backup == NONE -> status = ST_STATE_A
    :: backup == MALFORMED -> status = ST_STATE_E_MALFORMED
    :: backup == UNSAFE -> status = ST_STATE_E_UNSAFE
    :: backup == VALID && entry == backup_orig -> status = ST_STATE_B
    :: backup == VALID && entry != backup_orig && entry == backup_target -> status = ST_STATE_C
    :: backup == VALID && entry != backup_orig && entry != backup_target -> status = ST_STATE_D
    fi
  }
inspect_end: skip
}

/* The helper's own look at the state directory: is there a target record,
   can it be read, and is there a backup file at all. */
inline look() {
  atomic {
    RUN_BEGINS;
    MAY_FAIL(ST_FAILED, look_end);
    seen_record = record;      /* RECORDED_MATCHES checks the target read here */
    if
    :: record == NOTHING -> status = ST_NO_RECORD
    :: record == DAMAGED -> status = ST_RECORD_DAMAGED
    :: record != NOTHING && record != DAMAGED && backup != NONE -> status = ST_RECORD_OPEN
    :: record != NOTHING && record != DAMAGED && backup == NONE -> status = ST_RECORD_LEFT
    fi
  }
look_end: skip
}

/* The record of the target about to be put in force: a temporary file,
   forced, renamed over the record, and the directory synced. */
inline write_record() {
  atomic {
    RUN_BEGINS;
    MAY_FAIL(ST_FAILED, record_end);
    record = my_target; OTHER_DRIVER_SEES_A_CHANGE;
    printf("TRAIL   the record now names %e\n", my_target)
  }
  MAY_CRASH(record_end);
  atomic { MAY_FAIL(ST_FAILED, record_end); SYNC_DIRECTORY; status = 0 }
record_end: skip
}

/*
 * Property 5, outcomes are honest: what an outcome says holds when it is
 * given (unless another program wrote, or the disk damaged the backup,
 * since the run that decided it began):
 * - connect REACHED: its target is in force under a valid backup of this
 *   target whose original is not a VPN target, and the record names it
 *   (unless the disk damaged it);
 * - disconnect and recover REACHED: no backup and no record are left, and
 *   no VPN target is in force (but for the target of a transaction opened
 *   before records existed: with its backup moved aside, nothing tells
 *   disconnect and recover that it is in force); and, whatever moved, the
 *   procedure did not end a superseded transaction on the way (what is in
 *   force is then someone else's, not the original it put back);
 * - SUPERSEDED: no VPN target is in force (a newer configuration, someone
 *   else's, is), and disconnect and recover leave no backup behind (a
 *   connect may: its own snapshot, killed before it could answer, when a
 *   newer value came after it);
 * - connect UNAVAILABLE and SUPERSEDED: the target this connect applied
 *   is not left in force, unless its roll-back ran and could not finish
 *   or its deadline passed first (an abandoned connect rolls back);
 * UNAVAILABLE also promises that the transaction is safe: property 2,
 * checked at every moment.
 */
inline outcome_given(proc, result) {
  if
  :: world_moved[boot]
  :: !world_moved[boot] && result == ST_REACHED && proc == P_CONNECT ->
     assert(outcome_honest && backup == VALID && backup_target == my_target && !backup_orig_ours &&
            (record == my_target || record == DAMAGED) && entry == my_target)
  :: !world_moved[boot] && result == ST_REACHED && proc != P_CONNECT ->
     assert(outcome_honest && backup == NONE && record == NOTHING && (!entry_ours || legacy_target == entry))
  :: else
  fi;
  /* whatever else moved: a procedure that ended a superseded transaction
     did not put the original back, and never says it did */
  if
  :: result == ST_REACHED && proc != P_CONNECT -> assert(outcome_honest && !superseded_here)
  :: !world_moved[boot] && result == ST_SUPERSEDED ->
     assert(outcome_honest && !entry_ours && (proc == P_CONNECT || backup == NONE))
  :: else
  fi;
  if
  :: !world_moved[boot] && proc == P_CONNECT && (result == ST_UNAVAILABLE || result == ST_SUPERSEDED) ->
     assert(outcome_honest && (!(applied_here && entry == my_target && entry_ours) || rolled_back ||
                               deadline_passed))
  :: else
  fi
}

/*
 * Property 4, procedures end: a run of any procedure makes a bounded number
 * of runs (each step at most ATTEMPTS times: generate.py refuses a table
 * with a loop); a run of recover or disconnect in which no passing error,
 * deadline or lock wait ended anything, and no other driver ran, settles
 * the machine: it ends the transaction (REACHED or SUPERSEDED, no backup
 * left) or hands it to an administrator, never leaving it open as
 * UNAVAILABLE; and a run of connect with no passing error, in which no
 * other program wrote and no other driver ran, started where no damaged
 * file or target stands in its way (no unsafe backup, no damaged record,
 * no target's servers in force but under a valid backup of that target:
 * after a malformed backup, servers equal to a target's stop connect for
 * an administrator, whoever put them there), reaches its target.
 */
inline connect_ended(result) {
  if
  :: !faulted && !interfered[boot] && clear_start -> assert(connect_reaches && result == ST_REACHED)
  :: else
  fi
}

inline recover_ended(result) {
  if
  :: !faulted && !disturbed[boot] ->
     assert(recover_settles && (result == ST_NEEDS_ADMINISTRATOR || result == ST_REACHED ||
                                result == ST_SUPERSEDED));
#ifndef SECOND_WRITER
     assert(recover_settles && (result == ST_NEEDS_ADMINISTRATOR || backup == NONE))
#endif
  :: else
  fi
}

/*
 * A driver runs procedures one at a time under the procedure lock. The
 * helper's (boot false): connect, then disconnect, CYCLES times over, and
 * after a crash recover, then what rounds are left (at least
 * CYCLES_AFTER_CRASH). The boot job's (boot true): recover, BOOT_RUNS
 * times, at any moment.
 */
proctype driver(bool boot) {
  byte next_procedure, cycles = CYCLES, boot_runs = BOOT_RUNS;
  byte top, procedure, step, outer_step, runs_what, status, act, tgt, outcome;
  byte attempts, outer_attempts;
  mtype my_target = TA, reading = NOTHING, which = NOTHING, seen_record = NOTHING;
  bool reading_ours, faulted, outer_faulted, in_sub, had_backup, deadline_passed;
  bool applied_here, rolled_back;   /* ghosts: this connect wrote its target; a recover ran after */
  bool superseded_here;             /* ghost: this procedure moved a superseded transaction's backup aside */
  bool clear_start;                 /* ghost: this connect started where nothing stands in its way */

  started;
  if
  :: boot -> next_procedure = P_RECOVER
#ifdef RECOVER_FIRST
  :: else -> next_procedure = P_RECOVER     /* as a helper does when it starts */
#else
  :: else -> next_procedure = P_CONNECT
#endif
  fi;

procedure_start:
  do
  :: next_procedure == 0 -> break
  :: else ->
     top = next_procedure; procedure = top; in_sub = false; deadline_passed = false;
     if :: top == P_CONNECT -> cycles-- :: boot -> boot_runs-- :: else fi;
     attempts = 1; faulted = false; disturbed[boot] = false; interfered[boot] = false;
     clear_start = top == P_CONNECT && backup != UNSAFE && record != DAMAGED && legacy_target == NOTHING &&
                   ((entry != TA && entry != TB) || (backup == VALID && backup_target == entry));
     /* the connection's servers: either session's, unless an old
        transaction without a record is open with the first one's */
     if
#ifndef ONE_TARGET
     :: top == P_CONNECT && legacy_target == NOTHING -> if :: my_target = TA :: my_target = TB fi
#endif
     :: else
     fi;
     /* a crash before a procedure has changed anything; later ones come
        after each change */
     if :: CRASH :: true fi;
#ifndef MUTANT_NO_PROCEDURE_LOCK
     if
     :: atomic { lock_holder == 0 -> lock_holder = _pid + 1; boot_active = boot }
     :: atomic {
          lock_holder != 0 && give_ups > 0 -> give_ups--;
          printf("TRAIL the wait for the procedure lock ends\n");
          outcome = ST_UNAVAILABLE; faulted = true; world_moved[boot] = false
        };
        goto procedure_done
     fi;
#else
     boot_active = boot_active || boot;
#endif
     atomic { first_step(procedure, step) };
     do
     :: atomic { step_runs(step, runs_what) };
        if
        :: runs_what == R_RECOVER ->            /* a whole procedure as one step */
           atomic {
             outer_step = step; outer_attempts = attempts; outer_faulted = faulted; in_sub = true;
             rolled_back = applied_here; superseded_here = false;
             procedure = P_RECOVER; first_step(procedure, step);
             attempts = 1; faulted = false
           }
        :: else ->
           atomic {
             if
             :: boot -> printf("TRAIL boot job's recover, ")
             :: !boot && procedure == P_CONNECT -> printf("TRAIL connect %e, ", my_target)
             :: !boot && procedure == P_DISCONNECT -> printf("TRAIL disconnect, ")
             :: !boot && procedure == P_RECOVER -> printf("TRAIL recover, ")
             fi;
             say_step(step); printf(":\n")
           };
           if
           :: runs_what == R_SNAPSHOT -> tool_snapshot()
           :: runs_what == R_APPLY -> tool_apply()
           :: runs_what == R_RESTORE -> tool_restore()
           :: runs_what == R_DISCARD -> tool_discard()
           :: runs_what == R_QUARANTINE -> tool_quarantine()
           :: runs_what == R_TARGET_MATCHES || runs_what == R_RECORDED_MATCHES ->
              if :: runs_what == R_TARGET_MATCHES -> which = my_target :: else -> which = seen_record fi;
              tool_target_matches()
           :: runs_what == R_INSPECT -> inspect()
           :: runs_what == R_LOOK -> look()
           :: runs_what == R_RECORD -> write_record()
           fi;
           /* What the interpreter does to the record on some results: the
              record goes once nothing is left for it to protect. Not
              synced: one that comes back after a power loss is found by
              the next look and removed then. */
           if
           :: (runs_what == R_RECORDED_MATCHES && status == 1) || (runs_what == R_DISCARD && status == 0) ||
              (RECORD_ENDS_WITH_QUARANTINE(step) && status == 0) ->
              superseded_here = superseded_here || (RECORD_ENDS_WITH_QUARANTINE(step) && status == 0);
              MAY_CRASH(decide_row);
              atomic { record = NOTHING; OTHER_DRIVER_SEES_A_CHANGE; printf("TRAIL   the record is removed\n") }
           :: else
           fi;
decide_row:
           atomic {
             printf("TRAIL   gives "); say_status(status);
             printf(" [entry %e (a VPN's: %d); backup %e of %e for %e; record %e; quarantined %e]\n", entry,
                    entry_ours, backup, backup_orig, backup_target, record, quarantined);
#ifdef MUTANT_NO_RECORD_CHECK
             /* the record left behind is not checked against what is in force */
             if :: status == ST_RECORD_LEFT -> status = ST_NO_RECORD :: else fi;
#endif
             decide(procedure, step, status, act, tgt);
#ifdef MUTANT_RETRY_CONFIRM
             /* a 78 taken at its word: straight to quarantine */
             if
             :: status == 78 && (act == A_REPEAT_ONCE || (act == A_GOTO && tgt == S_INSPECT)) ->
                act = A_GOTO; tgt = S_QUARANTINE_MALFORMED
             :: else
             fi;
#endif
#ifdef MUTANT_QUARANTINE_ON_74
             /* a failed disk or lock taken for a superseded transaction */
             if
             :: status == 74 && act == A_RETRY && procedure != P_CONNECT && runs_what != R_QUARANTINE ->
                act = A_GOTO; tgt = S_QUARANTINE
             :: else
             fi;
#endif
#ifdef MUTANT_SUPERSEDED_QUARANTINE
             /* a superseded transaction left open instead of ended */
             if :: act == A_GOTO && tgt == S_QUARANTINE -> act = A_FINISH; tgt = ST_SUPERSEDED :: else fi;
#endif
             assert(!(status == ST_EXHAUSTED && act == A_RETRY));
             /* the procedure's deadline passes: no further step is taken */
             if
             :: act != A_FINISH && deadline_passed -> act = A_FINISH; tgt = ST_UNAVAILABLE
             :: act != A_FINISH && !deadline_passed && give_ups > 0 ->
                give_ups--; deadline_passed = true; faulted = true;
                printf("TRAIL   the procedure's deadline passes\n");
                act = A_FINISH; tgt = ST_UNAVAILABLE
             :: act == A_FINISH || !deadline_passed
             fi
           };
           if
           :: act == A_GOTO || act == A_REPEAT_ONCE -> atomic { step = tgt; attempts = 1; FORGET_RUN }
           :: act == A_RETRY && attempts < ATTEMPTS -> atomic { attempts++; FORGET_RUN }
           :: act == A_RETRY && attempts >= ATTEMPTS -> status = ST_EXHAUSTED; goto decide_row
           :: act == A_FINISH && in_sub ->
              atomic {
                printf("TRAIL   the recover procedure ends: "); say_status(tgt); printf("\n");
                recover_ended(tgt);
                outcome_given(P_RECOVER, tgt)
              };
              atomic {
                in_sub = false; procedure = top; step = outer_step; attempts = outer_attempts;
                faulted = faulted || outer_faulted; status = tgt;
                outer_step = 0; outer_attempts = 0; outer_faulted = false
              };
              goto decide_row
           :: act == A_FINISH && !in_sub -> outcome = tgt; break
           fi
        fi
     od;
procedure_done:
     atomic {
       printf("TRAIL outcome: "); say_status(outcome); printf("\n");
       if
       :: top == P_CONNECT -> connect_ended(outcome)
       :: else -> recover_ended(outcome)
       fi;
       outcome_given(top, outcome);
       if :: lock_holder == _pid + 1 -> lock_holder = 0 :: else fi;
       if :: boot -> boot_active = false :: else fi;
       if
       :: boot && boot_runs > 0 -> next_procedure = P_RECOVER
       :: !boot && top == P_CONNECT -> next_procedure = P_DISCONNECT
       :: !boot && top != P_CONNECT && cycles > 0 -> next_procedure = P_CONNECT
       :: else -> next_procedure = 0
       fi;
       /* what this procedure knew is gone with it */
       FORGET_RUN; top = 0; procedure = 0; step = 0; outcome = 0; attempts = 0; faulted = false;
       deadline_passed = false; my_target = TA; seen_record = NOTHING; world_moved[boot] = false;
       applied_here = false; rolled_back = false; superseded_here = false;
       disturbed[boot] = false; interfered[boot] = false; clear_start = false
     }
  od;
  goto finished;

finished: skip
}

/* The helper and, with BOOT_RUNS, the boot job; and the state they start
   from, drawn from the inspector's states A to E. */
init {
  atomic {
    if
    /* A: no transaction; the service has a DNS entry, or none */
    :: SET_ENTRY(ORIG, false)
    :: SET_ENTRY(ABSENT, false)
#if STARTS & 2
    /* A, with the user's own servers equal to a session's */
    :: SET_ENTRY(TA, false)
#endif
#if STARTS & 4
    /* A, with a record left by a run that died before it removed it */
    :: SET_ENTRY(ORIG, false); record = TA
#endif
#if STARTS & 8
    /* E: a stray unusable backup */
    :: SET_ENTRY(ORIG, false); backup = MALFORMED
    :: SET_ENTRY(ORIG, false); backup = UNSAFE
#endif
#if STARTS & 16
    /* B, C, D: a transaction open, with its record; C also as a version
       without records left it */
    :: SET_ENTRY(ORIG, false); backup = VALID; backup_orig = ORIG; backup_target = TA; record = TA
    :: SET_ENTRY(TA, true); backup = VALID; backup_orig = ORIG; backup_target = TA; record = TA
    :: SET_ENTRY(TA, true); backup = VALID; backup_orig = ORIG; backup_target = TA; legacy_target = TA
    :: SET_ENTRY(FOREIGN, false); backup = VALID; backup_orig = ORIG; backup_target = TA; record = TA
#endif
#if STARTS & 32
    /* E with the target in force: a backup damaged while its transaction
       was open, with the record; A with the target in force and its record
       (an earlier run moved a malformed backup aside and asked for an
       administrator); a damaged record */
    :: SET_ENTRY(TA, true); backup = MALFORMED; record = TA
    :: SET_ENTRY(TA, true); record = TA
    :: SET_ENTRY(ORIG, false); record = DAMAGED
#endif
#if STARTS & 64
    /* E with the target in force as a version without records left it:
       only connect with the same servers can tell it, and only before a
       recover has moved the backup aside (see docs/protocol.md) */
    :: SET_ENTRY(TA, true); backup = MALFORMED; legacy_target = TA
#endif
    fi;
    /* what the user must get back; nothing, when its only record is gone */
    if
    :: entry_ours && backup != VALID -> precious = NOTHING
    :: entry_ours && backup == VALID -> precious = backup_orig
    :: else -> precious = entry
    fi;
    persistent = entry;
    if :: entry_ours -> persistent = backup_orig :: else fi;
    if :: persistent == NOTHING -> persistent = ORIG :: else fi;
    SYNC_DIRECTORY;
    run driver(false);
#if BOOT_RUNS > 0
    run driver(true);
#endif
    started = true
  }
}
