// The resource limits the session program passes on to the tool's runs.
#pragma once

// Raises the soft limits that can make a run of the tool fail to their
// hard limits: file size, descriptors, address space, data, CPU time and
// processes; the stack's only up to 8 MiB, since an unlimited stack changes
// the memory layout of a root program for the worse. The tool's runs
// inherit them. What cannot be raised (a hard limit below what a run
// needs) is left as it is, and the run reports what it meets; false when
// a limit could not be read or set, with errno.
bool raise_soft_resource_limits();
