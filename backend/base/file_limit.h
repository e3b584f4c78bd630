#pragma once
// The process's open-file limit: every open stream holds a client and an upstream descriptor.

namespace pellora::backend {

// Raises the soft RLIMIT_NOFILE towards `wanted` (never above the hard limit, never lower than it
// is). Returns the soft limit in force afterwards.
unsigned long raise_open_file_limit(unsigned long wanted);

}  // namespace pellora::backend
