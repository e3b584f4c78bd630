#pragma once
// The store's one failure type, shared by everything that reads or writes the data folder.
#include <QString>
#include <stdexcept>

namespace pellora::client {

// A broken rule or a database failure. message() is one sentence fit to show the user;
// what() may add technical detail for a log (never a secret).
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const QString& message, const QString& detail = {});
  QString message() const { return _message; }

 private:
  QString _message;
};

}  // namespace pellora::client
