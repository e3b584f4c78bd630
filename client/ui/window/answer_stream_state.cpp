/*
 * Resets what an ended stream held.
 */
#include "client/ui/window/answer_stream_state.h"

#include "client/core/request_workers.h"
#include "client/ui/cards/message_widget.h"

namespace pellora::client {

void AnswerStreamState::end() {
  stream_widget = nullptr;
  stream_context = {};
  stream_context_attachments.clear();
  stream_chat_id.reset();
  // A frame already queued stays queued and then takes an empty string.
  drop_unshown();
}

}  // namespace pellora::client
