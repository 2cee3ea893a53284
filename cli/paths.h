// The tool's fixed paths and names. There is no configuration: nothing from
// the environment or the command line can move them.
#pragma once

constexpr const char APP_SUPPORT_PATH[] = "/Library/Application Support";
// The levels below it, each opened relative to the one above.
constexpr const char PRODUCT_DIRECTORY_NAME[] = "OVRIK VPN";
constexpr const char STATE_DIRECTORY_NAME[] = "state";
// Only for telling people where a file is; never opened by this path.
constexpr const char STATE_DIRECTORY_PATH[] = "/Library/Application Support/OVRIK VPN/state";

// Entries of the state directory, always named relative to state_directory_fd.
constexpr const char LOCK_FILE_NAME[] = "dnsctl.lock";
constexpr const char BACKUP_FILE_NAME[] = "dns-original.plist";
