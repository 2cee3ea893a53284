/*
 * The DNS transaction of ovrik-dnsctl as a whole: the helper's procedures
 * (connect, disconnect, recover) taken from the session's decision table,
 * the tool's commands cut into the steps that a crash can separate, another
 * program writing the store between any two of them, crashes followed by
 * recovery, and a bounded number of passing errors.
 *
 * decision_table.pml is generated from client/decision_table.def by
 * model/generate.py; model/check generates it and runs this model and every
 * mutant. By hand:
 *   python3 model/generate.py client/decision_table.def OUT/decision_table.pml
 *   spin -E-IOUT [-DMUTANT_APPLY_REREAD] -a model/protocol.pml
 *   gcc -O2 -DSAFETY -DCOLLAPSE -o pan pan.c && ./pan
 *
 * The entry holds the original, the target, another program's value, or
 * nothing. Another program may write any of the three that are not ours,
 * so two writes in a row can already leave two different values that are
 * not the target; -DFOREIGN2 adds a second value of its own for a check by
 * hand. One service and one target: the helper always passes the same
 * arguments.
 */
#include "decision_table.pml"

#ifndef CYCLES
#define CYCLES 1             /* connect and disconnect, this many times over */
#endif
#ifndef ATTEMPTS
#define ATTEMPTS 2           /* runs of one step before its EXHAUSTED row */
#endif
#ifndef FAULTS
#define FAULTS 3             /* passing errors in all: 69, 74, 78, a killed run */
#endif
#ifndef CRASHES
#define CRASHES 2            /* deaths of helper and tool, power losses among them */
#endif
#ifndef FOREIGN_WRITES
#define FOREIGN_WRITES 2     /* changes or removals of the entry by another program */
#endif

mtype = {
  ABSENT, ORIG, TARGET, FOREIGN,    /* what the entry holds, and what files record of it */
  NOTHING,                          /* no quarantined file, or one that records nothing usable */
  NONE, VALID, MALFORMED, UNSAFE,   /* the backup file "dns-original.plist" */
  FOREIGN_B                         /* a second value of another program's, with -DFOREIGN2 */
};

mtype entry;                 /* the store's entry for the service */
mtype persistent;            /* what the store shows again after a reboot */
mtype backup = NONE;         /* the state directory as the running system sees it */
mtype backup_orig = NOTHING;
bool temporary;              /* a ".dns-original.*.tmp" left behind */
mtype quarantined = NOTHING; /* what the newest quarantined file records */
mtype d_backup = NONE;       /* the state directory as it is on stable storage */
mtype d_backup_orig = NOTHING;
bool d_temporary;
mtype d_quarantined = NOTHING;

byte faults = FAULTS;
byte crashes = CRASHES;
byte foreign_writes = FOREIGN_WRITES;
bool started;
byte cycles = CYCLES;

#define SYNC_DIRECTORY \
  d_backup = backup; d_backup_orig = backup_orig; d_temporary = temporary; d_quarantined = quarantined

/* Ghost state, kept for the properties only. */
mtype precious;              /* what the user must get back: the original, or a newer foreign value */
bool session_up;             /* connect reached its goal and disconnect has not begun */
bool in_window;              /* between a command's re-read and its write or removal */
bool foreign_in_window;      /* another program wrote inside that window */
mtype precious_at_reread;

/* Each assertion names its property, so that a failure says which one. */
bit original_kept = 1;               /* property 1 */
bit no_target_left = 1;              /* property 2 */
bit no_stale_write = 1;              /* property 3 */
bit runs_bounded = 1;                /* property 4 */
bit recover_settles = 1;             /* property 4 */

/*
 * Property 1, the original is never lost: at every moment what the user
 * must get back is in force, or recorded in the backup, or recorded in a
 * quarantined file that an outcome reported while no target of ours is in
 * force. A foreign write made after the snapshot becomes what must come
 * back (it is newer than the original), which is how "superseded by a
 * foreign write" enters here.
 */
#define ORIGINAL_KEPT \
  (entry == precious || (backup == VALID && backup_orig == precious) || \
   (quarantined == precious && entry != TARGET))

active proctype monitor() {
end:
  atomic { !ORIGINAL_KEPT -> assert(original_kept && ORIGINAL_KEPT) }
}

/*
 * Property 3, no write over a foreign value: when the tool writes the entry
 * it holds what the command's checks required (the original for apply, the
 * target for restore), unless another program wrote inside the documented
 * window between the command's re-read and its write: that write is lost by
 * design, and what must come back is again what it was at the re-read.
 * Likewise discard removes the backup only while the original is in force,
 * or after a foreign write inside its window.
 */
#define OPEN_WINDOW in_window = true; foreign_in_window = false; precious_at_reread = precious
#define WRITE_OVER(expected) \
  assert(no_stale_write && (entry == expected || foreign_in_window)); \
  if :: foreign_in_window && entry != expected -> precious = precious_at_reread :: else fi; \
  in_window = false
#define REMOVE_BACKUP \
  assert(no_stale_write && (entry == backup_orig || foreign_in_window)); \
  in_window = false; backup = NONE

/*
 * Property 4, recover ends: a run of any procedure makes a bounded number
 * of tool runs (each step at most ATTEMPTS times: the table has no cycle),
 * and a run of recover in which no passing error occurred settles the
 * machine: it ends the transaction (REACHED or SUPERSEDED, no backup left)
 * or hands it to an administrator, never leaving it open as UNAVAILABLE.
 */
inline recover_ended(result) {
  assert(runs_bounded && recover_runs <= RUNS_BOUND_RECOVER);
  if
  :: !faulted ->
     assert(recover_settles && (result == ST_NEEDS_ADMINISTRATOR || result == ST_REACHED ||
                                result == ST_SUPERSEDED));
#ifndef SECOND_WRITER   /* a writer outside the lock may open a transaction at any time */
     assert(recover_settles && (result == ST_NEEDS_ADMINISTRATOR || backup == NONE))
#endif
  :: else
  fi
}

/*
 * Property 2, no target left behind: no procedure ends with the target in
 * force and no backup while no session is up (only a connect that reached
 * its goal brings one up); and disconnect and recover never claim REACHED
 * while the target is in force.
 */
inline procedure_ended() {
  if
  :: top == P_CONNECT -> assert(runs_bounded && runs <= RUNS_BOUND_CONNECT)
  :: top == P_DISCONNECT -> assert(runs_bounded && runs <= RUNS_BOUND_DISCONNECT)
  :: top == P_RECOVER -> assert(runs_bounded && runs <= RUNS_BOUND_RECOVER)
  fi;
  if
  :: !session_up -> assert(no_target_left && !(entry == TARGET && backup == NONE))
  :: else
  fi;
  if
  :: top != P_CONNECT && outcome == ST_REACHED -> assert(no_target_left && entry != TARGET)
  :: else
  fi
}

/* Another program sets the entry to its own value or removes it, at any
   moment, a bounded number of times; its change is also the machine's
   persistent setting, which the store shows again after a reboot. */
active proctype foreign_program() {
  started;
  do
  :: foreign_writes > 0 ->
     atomic {
       foreign_writes--;
       if
       :: entry = FOREIGN
       :: entry = ABSENT
       :: entry = ORIG
#ifdef FOREIGN2
       :: entry = FOREIGN_B
#endif
       fi;
       printf("TRAIL another program sets the entry to %e\n", entry);
       persistent = entry;
       precious = entry;
       foreign_in_window = foreign_in_window || in_window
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
    backup = VALID; backup_orig = seen;
    printf("TRAIL second writer renames its backup (original %e) into place\n", seen)
  }
  atomic { SYNC_DIRECTORY }
gone: skip
}
#endif

#ifdef SECOND_DRIVER
bool waiting_for_lock;       /* a run of the helper's has synced at start-up and waits for the lock */
bool lock_free = true;

/* A second driver of the same transaction (a second helper, a boot job
   started while the helper runs) whose snapshot takes the lock while a run
   of the helper's waits for it, after that run's start-up sync. It renames
   its backup into place, and its own directory sync may fail: then only a
   sync by the waiting run makes that backup durable. */
active proctype second_driver() {
  mtype seen;
  started;
end:
  atomic { waiting_for_lock && lock_free -> lock_free = false; printf("TRAIL a second driver's snapshot takes the lock\n") }
  atomic { if :: backup != NONE -> goto released :: else fi; seen = entry }
  atomic {
    backup = VALID; backup_orig = seen;
    printf("TRAIL second driver's snapshot renames its backup (original %e) into place\n", seen)
  }
  if
  :: atomic { SYNC_DIRECTORY }
  :: printf("TRAIL   its directory sync fails, 74\n")
  fi;
released:
  lock_free = true
}
#endif

/* A passing error with status CODE may end the command here. */
#define MAY_FAIL(code, out) \
  if \
  :: faults > 0 -> printf("TRAIL   passing error, %d\n", code); faults--; faulted = true; status = code; goto out \
  :: true \
  fi

/* After a step with an effect, helper and tool may die here, or the tool
   alone be killed (the helper sees it signalled). A crash between two
   readings leaves what a crash after the last effect before them leaves,
   so these points stand for a crash at any step. */
#define MAY_DIE(out) \
  if \
  :: crashes > 0 -> goto crash \
  :: faults > 0 -> printf("TRAIL   the run is killed\n"); faults--; faulted = true; status = ST_SIGNALLED; goto out \
  :: true \
  fi

/* Each command holds the transaction lock for its whole run, so the only
   thing that interleaves with its steps is the other program's writing of
   the store (and, in two configurations, a writer outside the lock or a
   second driver's snapshot while this run waits for the lock). */

/*
 * Every run of the tool starts alike, whatever its command: it opens the
 * state directory's tree and syncs it, then takes the lock, and either can
 * fail with 74 before the command has looked at anything. The sync makes
 * durable whatever an earlier run renamed or removed and could not sync. A
 * 74 from the lock, after the sync, leaves the directory more durable than
 * a 74 before it, so the earlier failure stands for both.
 */
#ifdef SECOND_DRIVER
#define TAKE_LOCK atomic { waiting_for_lock = true }; atomic { lock_free -> waiting_for_lock = false }
#else
#define TAKE_LOCK skip
#endif
#define START_UP(out) \
  atomic { \
    if \
    :: faults > 0 -> printf("TRAIL   passing error at start-up (the tree or the lock), 74\n"); \
       faults--; faulted = true; status = 74; goto out \
    :: true \
    fi; \
    SYNC_DIRECTORY \
  }; \
  TAKE_LOCK

inline tool_snapshot() {
  START_UP(snapshot_end);
  atomic {
    MAY_FAIL(78, snapshot_end);                    /* the backup's open or read failed */
    if :: backup == MALFORMED || backup == UNSAFE -> status = 78; goto snapshot_end :: else fi;
    had_backup = (backup == VALID);
    MAY_FAIL(69, snapshot_end);
    reading = entry;                               /* the one reading */
    if
    :: had_backup ->
       if :: reading == backup_orig || reading == TARGET -> status = 0 :: else -> status = 75 fi;
       /* a backup confirmed is made durable first, as the tool does; the
          start-up syncs (this run's, and the next apply's) already cover
          every trail here, a second driver's rename included */
       if :: status == 75 -> goto snapshot_end :: else -> goto snapshot_sync fi
    :: else
    fi
  }
  atomic { MAY_FAIL(74, snapshot_end); temporary = true }   /* created, written, forced, closed */
  MAY_DIE(snapshot_end);
  atomic {
    if
    :: faults > 0 -> printf("TRAIL   passing error, 74\n"); faults--; faulted = true;
       temporary = false; status = 74; goto snapshot_end
    :: true
    fi;
#ifndef MUTANT_SNAPSHOT_EXCLUSIVE_RENAME
    if :: backup != NONE -> temporary = false; status = 75; goto snapshot_end :: else fi;
#endif
    backup = VALID; backup_orig = reading; temporary = false;
    printf("TRAIL   snapshot renames its backup (original %e) into place\n", reading)
  }
  MAY_DIE(snapshot_end);
snapshot_sync:
  atomic { MAY_FAIL(74, snapshot_end); SYNC_DIRECTORY; status = 0 }
snapshot_end: skip
}

inline tool_apply() {
  START_UP(apply_end);
  atomic {
    MAY_FAIL(78, apply_end);
    if :: backup != VALID -> status = 78; goto apply_end :: else fi;
    MAY_FAIL(69, apply_end);
    if
    :: entry == TARGET -> status = 0; goto apply_end
    :: entry != TARGET && entry != backup_orig -> status = 75; goto apply_end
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
    printf("TRAIL   apply writes the target over %e\n", entry);
    WRITE_OVER(backup_orig); entry = TARGET
  }
  MAY_DIE(apply_end);
  atomic { MAY_FAIL(69, apply_end); if :: entry == TARGET -> status = 0 :: else -> status = 69 fi }
apply_end: in_window = false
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
    if :: entry != TARGET -> status = 75; goto restore_end :: else fi
#endif
  }
  atomic {
    MAY_FAIL(69, restore_end);
#ifndef MUTANT_RESTORE_TARGET_CHECK
    if :: entry != TARGET -> status = 75; goto restore_end :: else fi;
#endif
    OPEN_WINDOW
  }
  atomic {
    MAY_FAIL(69, restore_end);
    printf("TRAIL   restore writes the original (%e) over %e\n", backup_orig, entry);
    WRITE_OVER(TARGET); entry = backup_orig
  }
  MAY_DIE(restore_end);
  atomic { MAY_FAIL(69, restore_end); if :: entry == backup_orig -> status = 0 :: else -> status = 69 fi }
restore_end: in_window = false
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
discard_end: in_window = false
}

inline tool_quarantine() {
  START_UP(quarantine_end);
  atomic {
    MAY_FAIL(74, quarantine_end);                  /* the inspection, or the rename, failed */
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
quarantine_end: skip
}

inline tool_target_matches() {
  START_UP(target_matches_end);
  atomic {
    MAY_FAIL(69, target_matches_end);
    if :: entry == TARGET -> status = 0 :: else -> status = 1 fi
  }
target_matches_end: skip
}

/* The inspector reads the backup and the store as the tool does; a passing
   read error is its own failure, never a reading of state E. */
inline inspect() {
  atomic {
    MAY_FAIL(ST_FAILED, inspect_end);
    if
    :: backup == NONE -> status = ST_STATE_A
    :: backup == MALFORMED -> status = ST_STATE_E_MALFORMED
    :: backup == UNSAFE -> status = ST_STATE_E_UNSAFE
    :: backup == VALID && entry == backup_orig -> status = ST_STATE_B
    :: backup == VALID && entry != backup_orig && entry == TARGET -> status = ST_STATE_C
    :: backup == VALID && entry != backup_orig && entry != TARGET -> status = ST_STATE_D
    fi
  }
inspect_end: skip
}

/* The helper: connect, then disconnect (CYCLES times); after a crash only
   recover runs, again after every further crash. */
active proctype helper() {
  byte next_procedure = P_CONNECT;
  byte top, procedure, step, outer_step, runs_what, status, act, tgt, outcome;
  byte attempts, outer_attempts, runs, recover_runs;
  mtype reading;
  bool faulted, outer_faulted, in_sub, had_backup;

  atomic {
    /* the service has a DNS entry or none; a stray unusable backup may wait */
    if :: entry = ORIG :: entry = ABSENT fi;
    if :: backup = NONE :: backup = MALFORMED :: backup = UNSAFE fi;
    persistent = entry; precious = entry; d_backup = backup;
    started = true
  }

procedure_start:
  do
  :: next_procedure == 0 -> break
  :: else ->
     top = next_procedure; procedure = top; in_sub = false;
     first_step(procedure, step);
     attempts = 1; runs = 0; recover_runs = 0; faulted = false;
     if :: top == P_DISCONNECT -> session_up = false :: else fi;
     /* a crash before a procedure has changed anything; later ones come
        after each change */
     if :: crashes > 0 -> goto crash :: true fi;
     do
     :: step_runs(step, runs_what);
        if
        :: runs_what == R_RECOVER ->            /* a whole procedure as one step */
           outer_step = step; outer_attempts = attempts; outer_faulted = faulted; in_sub = true;
           procedure = P_RECOVER; first_step(procedure, step);
           attempts = 1; recover_runs = 0; faulted = false
        :: else ->
           atomic {
             runs++; recover_runs++;
             if
             :: procedure == P_CONNECT -> printf("TRAIL connect, ")
             :: procedure == P_DISCONNECT -> printf("TRAIL disconnect, ")
             :: procedure == P_RECOVER -> printf("TRAIL recover, ")
             fi;
             say_step(step); printf(":\n")
           };
           if
           :: runs_what == R_SNAPSHOT -> tool_snapshot()
           :: runs_what == R_APPLY -> tool_apply()
           :: runs_what == R_RESTORE -> tool_restore()
           :: runs_what == R_DISCARD -> tool_discard()
           :: runs_what == R_QUARANTINE -> tool_quarantine()
           :: runs_what == R_TARGET_MATCHES -> tool_target_matches()
           :: runs_what == R_INSPECT -> inspect()
           fi;
decide_row:
           atomic {
             printf("TRAIL   gives "); say_status(status);
             printf(" [entry %e; backup %e of %e; quarantined %e]\n", entry, backup, backup_orig, quarantined);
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
             :: status == 74 && act == A_RETRY && procedure != P_CONNECT &&
                step != S_QUARANTINE && step != S_QUARANTINE_MALFORMED ->
                act = A_GOTO; tgt = S_QUARANTINE
             :: else
             fi;
#endif
#ifdef MUTANT_SUPERSEDED_QUARANTINE
             /* a superseded transaction left open instead of ended */
             if :: act == A_GOTO && tgt == S_QUARANTINE -> act = A_FINISH; tgt = ST_SUPERSEDED :: else fi;
#endif
             assert(!(status == ST_EXHAUSTED && act == A_RETRY))
           };
           if
           :: act == A_GOTO || act == A_REPEAT_ONCE -> step = tgt; attempts = 1
           :: act == A_RETRY && attempts < ATTEMPTS -> attempts++
           :: act == A_RETRY && attempts >= ATTEMPTS -> status = ST_EXHAUSTED; goto decide_row
           :: act == A_FINISH && in_sub ->
              recover_ended(tgt);
              in_sub = false; procedure = top; step = outer_step; attempts = outer_attempts;
              faulted = faulted || outer_faulted; status = tgt;
              goto decide_row
           :: act == A_FINISH && !in_sub -> outcome = tgt; break
           fi
        fi
     od;
     printf("TRAIL outcome: "); say_status(outcome); printf("\n");
     if :: top == P_RECOVER -> recover_ended(outcome) :: else fi;
     session_up = (top == P_CONNECT && outcome == ST_REACHED);
     procedure_ended();
     if
     :: top == P_CONNECT -> next_procedure = P_DISCONNECT
     :: top == P_DISCONNECT && cycles > 1 -> cycles--; next_procedure = P_CONNECT
     :: else -> next_procedure = 0
     fi
  od;
  goto finished;

crash:
  atomic {
    crashes--; session_up = false; in_window = false;
    if
    :: printf("TRAIL helper and tool die\n")          /* the machine runs on */
    :: printf("TRAIL power loss\n");
       if
       :: skip                                          /* the disk had written everything */
       :: backup = d_backup; backup_orig = d_backup_orig; temporary = d_temporary; quarantined = d_quarantined
       fi;
       SYNC_DIRECTORY;
#ifndef STORE_SURVIVES_REBOOT
       /* the dynamic store is built anew from the machine's settings at boot */
       entry = persistent; precious = persistent;
#endif
       skip
    fi;
    next_procedure = P_RECOVER
  };
  goto procedure_start;

finished: skip
}
