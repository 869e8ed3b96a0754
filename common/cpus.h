// How many CPUs this process may use, for sizing thread pools and deciding
// whether work is worth splitting.
#pragma once

namespace cpus {

// The CPUs the calling thread may run on now (its affinity mask, so a program
// started under taskset or a cgroup's cpuset counts only those), or, where the
// mask cannot be read, the CPUs the machine has; at least 1. Asks the kernel
// at every call.
unsigned usable();

}  // namespace cpus
