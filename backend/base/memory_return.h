#pragma once
// Memory that large requests used goes back to the system when they end. glibc raises its mmap
// threshold to the size of each large block freed, so after a burst of uploads every later
// request body, JSON tree and model payload comes from the heap, which it keeps: a server that
// held 200 uploads at once stayed at its peak for good.
namespace pellora::backend {

// Blocks of 256 KiB or more are mapped on their own and unmapped when freed (a fixed threshold
// turns glibc's rising one off). Once per process; later calls do nothing.
void return_large_blocks_to_system();

// Gives the heap's free pages back (malloc_trim), at most once a second across threads, for
// after a request that used much memory.
void trim_free_memory();

}  // namespace pellora::backend
