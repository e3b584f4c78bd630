#pragma once
// hiredis writes with write(): a connection that Redis closed would raise SIGPIPE and end a
// process that does not ignore it (the desktop program). Blocks it on this thread for the
// exchange and swallows one that arrived meanwhile.
#include <pthread.h>

#include <csignal>
#include <ctime>

namespace pellora::backend {

class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&_pipe);
    sigaddset(&_pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    _was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &_pipe, &_old);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!_was_pending && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      sigtimedwait(&_pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &_old, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t _pipe{};
  sigset_t _old{};
  bool _was_pending = false;
};

}  // namespace pellora::backend
