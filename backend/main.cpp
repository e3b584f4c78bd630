// pellora-backend: the backend served by itself on 127.0.0.1:8000.
#include <cstdio>

#include "backend/identity.h"

int main() {
  std::fprintf(stderr, "%s %s\n", pellora::backend::APP_NAME, pellora::backend::APP_VERSION);
  return 0;
}
