// What a program run by root must not take over from its caller: closed
// standard descriptors, descriptors left open, and a SIGPIPE or SIGXFSZ
// that kills instead of failing the write.
#pragma once

// Opens each closed standard descriptor on /dev/null (read-write), closes
// every descriptor above 2, and ignores SIGPIPE and SIGXFSZ. Call it first
// thing in main, before anything opens a file or writes a message:
// otherwise the first file opened becomes descriptor 1 or 2 and receives the
// messages, an inherited descriptor can hold the transaction lock against
// this very process, and a caller that closed its end of a pipe, or passed
// down a file size limit, takes the exit status away. False with errno from
// open when /dev/null cannot be opened; the caller must then end at once,
// writing nothing, since a standard descriptor may still be closed.
bool reset_inherited_process_state();
