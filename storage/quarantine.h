#pragma once

// quarantine-backup: moves the backup aside under a new, unique name and
// prints that name's path. Returns the exit status.
int action_quarantine_backup();
