#pragma once
// Slow work (password hashing) run on a helper thread while the calling GUI thread keeps its
// event loop turning, so windows paint and stay movable. The caller returns only when the work
// is done, with its result or its exception, as if it had run in place: the caller must make
// sure that nothing it shows can start the same work again meanwhile (disable its buttons).
#include <QEventLoop>
#include <QThread>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace pellora::client {

template <class Work>
auto run_off_gui_thread(Work work) -> std::invoke_result_t<Work> {
  using Result = std::invoke_result_t<Work>;
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
  std::exception_ptr failure;
  std::unique_ptr<QThread> thread(QThread::create([&] {
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
        result = true;
      } else {
        result.emplace(work());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }));
  QEventLoop loop;
  QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
  thread->start();
  // The finished signal may come before the loop runs; exec() then returns at its first turn.
  if (!thread->isFinished()) loop.exec();
  thread->wait();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace pellora::client
