#pragma once

// Runs the handler that the command word names, under the lock, and returns
// its exit status; an unknown word or a miscounted command gets the usage
// text and EX_USAGE.
int dispatch_command(int argc, char **argv);
