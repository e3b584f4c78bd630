#pragma once
// The models the client offers before the backend's /models list replaces them, and the values
// a chat falls back to when its own are unknown.
#include <QList>
#include <QString>

namespace pellora::client {

// One model the window offers: the OpenAI model name, its shown label and a one-line note.
struct ModelDescriptor {
  QString id;
  QString label;
  QString description;
  friend bool operator==(const ModelDescriptor&, const ModelDescriptor&) = default;
};

// The built-in model list, used until the backend's /models list replaces it.
const QList<ModelDescriptor>& DEFAULT_MODELS();

inline constexpr char FALLBACK_MODEL[] = "gpt-5.4-mini";
inline constexpr char FALLBACK_RESPONSE_LENGTH[] = "balanced";

}  // namespace pellora::client
