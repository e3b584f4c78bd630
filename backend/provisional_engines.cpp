// Stand-ins for the engines until their real definitions land; each gives the outcome the
// real one gives without an OpenAI key. Remove a function here when its real one arrives.
#include <exception>

#include "backend/chat_stream.h"
#include "backend/duvizirer.h"
#include "backend/http_error.h"
#include "backend/json_text.h"
#include "backend/log.h"
#include "backend/openai_client.h"

namespace pellora::backend {

}  // namespace pellora::backend
