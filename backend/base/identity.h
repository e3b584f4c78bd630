#pragma once
// The backend's name and version, as /health reports them.
namespace pellora::backend {
inline constexpr const char* APP_NAME = "Pellora Backend";
inline constexpr const char* APP_VERSION = "1.3.5-prototype";
}  // namespace pellora::backend
