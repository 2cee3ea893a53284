// What a DNS command holds while it works: the backup record and readings of
// the service's entry, each released when the command returns.
#pragma once

#include "platform/cf_ref.h"
#include "platform/dns_store.h"
#include "storage/backup_envelope.h"


// The decoded backup, released on every path out of the command.
struct held_backup {
    backup_envelope record{};
    held_backup() = default;
    held_backup(const held_backup &) = delete;
    held_backup &operator=(const held_backup &) = delete;
    ~held_backup() { release_backup_envelope(&record); }
};

// One reading of the service's DNS entry: a dictionary, or absent.
struct dns_reading {
    bool exists = false;
    cf_ref<CFDictionaryRef> value;
};

// The arguments SERVICE-UUID DNS-IP [DNS-IP] of snapshot, apply and
// target-matches: EX_OK with SERVICE_ID and *TARGET (the caller's) filled,
// else the status of the one message already written.
int take_dns_arguments(int argc, char **argv, char (&service_id)[SERVICE_ID_SIZE], cf_ref<CFDictionaryRef> *target);

// load_backup into BACKUP, reporting a backup that cannot be trusted: 1, 0,
// or -1 after its message (the caller's status is then EX_CONFIG).
int load_backup_reporting(held_backup *backup);

// Reads the entry once into *READING (replacing what it held). False when
// the store fails or holds something other than a dictionary.
bool read_dns(const service_key &key, dns_reading *reading);

bool matches_original(const dns_reading &reading, const backup_envelope &backup);
bool shows_target(const dns_reading &reading, CFDictionaryRef target);
