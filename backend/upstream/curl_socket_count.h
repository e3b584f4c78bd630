#pragma once
// libcurl keeps its connections to itself; its open and close socket callbacks are where each
// one begins and ends, so that is where the open upstream connections through curl are counted.
#include <curl/curl.h>

namespace pellora::backend {

// Makes `curl` open and close its sockets through the counting callbacks.
void count_curl_connections(CURL* curl);

}  // namespace pellora::backend
