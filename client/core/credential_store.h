#pragma once
// One secret in the operating system's credential store (QtKeychain), read and written
// synchronously. Each job runs on a helper thread with its own event loop and the caller waits a
// bounded time, so no nested event loop runs on the caller's thread and a prompting keyring can
// never hang the app. When the store is missing, refuses access or times out, the value lives in
// memory for the rest of the process and one warning goes to standard error.
// Needs a QCoreApplication; without one it works in memory only. Thread-safe. All QtKeychain
// use in the process must go through this class (QtKeychain's job queue is bound to one thread).
#include <QString>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace pellora::client {

class CredentialStore {
 public:
  // service/account name the entry; timeout bounds each credential-store job.
  CredentialStore(QString service, QString account,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~CredentialStore();
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // The stored value, or absent when there is no entry.
  std::optional<QString> read();
  // Stores value (an empty value is kept as empty). True when the credential store accepted it;
  // false when it lives in memory only.
  bool write(const QString& value);
  // Removes the entry. True when the credential store accepted it (or had none).
  bool remove();
  // False once the credential store has been found missing or refusing.
  bool available() const;

 private:
  struct Worker;
  void _give_up(const QString& reason);

  QString _service;
  QString _account;
  std::chrono::milliseconds _timeout;
  mutable std::mutex _lock;
  bool _available = true;
  std::optional<QString> _memory;  // the value while the credential store is unavailable
};

}  // namespace pellora::client
