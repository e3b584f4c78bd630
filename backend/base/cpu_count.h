#pragma once
// How many cores the backend can use: those its CPU affinity allows (a container's cpuset, a
// taskset), not every core of the machine. Sizes the I/O threads.

namespace pellora::backend {

// At least 1.
int usable_cores();

}  // namespace pellora::backend
