// The model input of one chat answer: instructions, history items and the attachment parts.
#include <cstdint>
#include <string>

#include "backend/api/chat_stream.h"
#include "backend/api/chat_user_texts.h"
#include "backend/base/base64.h"
#include "backend/base/http_error.h"
#include "backend/base/text.h"

namespace pellora::backend {

// A const pointer at namespace scope has internal linkage by default; the extern declaration in
// the header is what lets other files link to this one.
const char* const CHAT_INSTRUCTIONS =
    "You are the built-in AI assistant inside Pellora. Give accurate, practical,\n"
    "well-structured answers. Use Markdown for headings, emphasis, lists, links, and\n"
    "tables when it improves readability. When web search is enabled and current or\n"
    "niche information matters, use it and ground factual claims in sources. Do not\n"
    "mention internal API implementation details. Be honest about uncertainty.";

namespace {

constexpr std::string_view CONCISE_SENTENCE =
    "Answer directly and briefly. Prefer roughly 100-250 words unless the task genuinely "
    "requires more.";
constexpr std::string_view BALANCED_SENTENCE =
    "Give a balanced amount of detail. Prefer roughly 250-600 words, avoiding repetition and "
    "unnecessary background.";
constexpr std::string_view DETAILED_SENTENCE =
    "Give a thorough, well-organized answer with the detail needed to fully address the "
    "request.";

constexpr std::string_view EMPTY_TEXT_WITH_FILES = "Please analyze the attached file(s).";

// The size test must come first: with a suffix longer than the text the subtraction would wrap
// around and substr() would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The base64 text goes in as received, without being decoded and encoded again. The reserve adds
// up all four pieces, so a large attachment is copied into one allocation.
std::string data_url(const AttachmentInput& attachment) {
  constexpr std::string_view prefix = "data:";
  constexpr std::string_view middle = ";base64,";
  std::string url;
  url.reserve(prefix.size() + attachment.mime_type.size() + middle.size() +
              attachment.data_base64.size());
  url.append(prefix).append(attachment.mime_type).append(middle).append(attachment.data_base64);
  return url;
}

// The MIME type alone chooses between an image part and a file part; the data URL is built the
// same way for both, but an image part carries no filename.
nlohmann::ordered_json attachment_part(const AttachmentInput& attachment) {
  nlohmann::ordered_json part;
  if (attachment.mime_type.starts_with("image/")) {
    part["type"] = "input_image";
    part["image_url"] = data_url(attachment);
    part["detail"] = "auto";
  } else {
    part["type"] = "input_file";
    part["filename"] = attachment.filename;
    part["file_data"] = data_url(attachment);
    // This goes by the filename, not the MIME type, and in lower case, so "Report.PDF" gets the
    // detail member too.
    if (ends_with(to_lower_unicode(attachment.filename), ".pdf")) part["detail"] = "auto";
  }
  return part;
}

// The last user message with its files: checks every attachment in order (the first failure
// answers), then the parts and the text part.
nlohmann::ordered_json message_with_attachments(const Settings& settings,
                                                const ChatMessageInput& message,
                                                const std::vector<AttachmentInput>& attachments) {
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  std::int64_t total = 0;
  for (const auto& attachment : attachments) {
    // The limits apply to the decoded size, which is smaller than the base64 text: 4 characters
    // stand for at most 3 bytes.
    const auto decoded = base64_decoded_length(attachment.data_base64);
    if (!decoded) throw HttpError(400, "Invalid attachment data: " + attachment.filename);
    const auto size = static_cast<std::int64_t>(*decoded);
    total += size;
    // The per-file limit is tested before the total, so a file that breaks both is reported by its
    // name. A size equal to the limit passes.
    if (size > settings.max_attachment_bytes) {
      throw HttpError(413, attachment.filename + " exceeds the per-file limit.");
    }
    // The total already includes this file. With a per-file limit of 10 and a total limit of 15,
    // files of 8 and 9 each pass the first test, but the second file brings the total to 17 and is
    // refused.
    if (total > settings.max_total_attachment_bytes) {
      throw HttpError(413, "Combined attachments exceed the request limit.");
    }
    // Reached only after this file has passed its checks, so a refused file is never copied into a
    // data URL.
    parts.push_back(attachment_part(attachment));
  }
  nlohmann::ordered_json text_part;
  text_part["type"] = "input_text";
  // Only a text of length zero is replaced; one made of spaces is sent as it is.
  text_part["text"] =
      message.content.empty() ? std::string(EMPTY_TEXT_WITH_FILES) : message.content;
  parts.push_back(std::move(text_part));

  nlohmann::ordered_json item;
  item["role"] = "user";
  item["content"] = std::move(parts);
  return item;
}

}  // namespace

std::string_view response_length_instruction(std::string_view response_length) {
  if (response_length == "concise") return CONCISE_SENTENCE;
  if (response_length == "detailed") return DETAILED_SENTENCE;
  return BALANCED_SENTENCE;
}

std::string chat_instructions(std::string_view response_length) {
  std::string text = CHAT_INSTRUCTIONS;
  text += "\n\n";
  text += response_length_instruction(response_length);
  return text;
}

std::vector<nlohmann::ordered_json> build_openai_input(const BackendContext& ctx,
                                                       const ChatRequest& request) {
  std::vector<nlohmann::ordered_json> items;
  items.reserve(request.messages.size());
  const std::size_t count = request.messages.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& message = request.messages[i];
    const bool last = i + 1 == count;
    // Attachments belong to the final message, and only when its role is "user". Other messages
    // keep their content as a plain string instead of an array of parts.
    if (last && message.role == "user" && !request.attachments.empty()) {
      items.push_back(message_with_attachments(ctx.settings, message, request.attachments));
      continue;
    }
    nlohmann::ordered_json item;
    item["role"] = message.role;
    item["content"] = message.content;
    items.push_back(std::move(item));
  }
  return items;
}

nlohmann::ordered_json build_stream_request_body(const ChatRequest& request,
                                                 std::vector<nlohmann::ordered_json> input) {
  nlohmann::ordered_json body;
  body["model"] = request.model;
  // The user's texts come after the length sentence, so the fixed instructions stay at the front
  // whatever the user wrote.
  body["instructions"] = with_user_texts(chat_instructions(request.response_length),
                                         request.about_user, request.answer_style);
  body["input"] = nlohmann::ordered_json::array();
  // `input` is held by value, so its items can be moved out; they may carry whole attachments,
  // which a copy would duplicate.
  for (auto& item : input) body["input"].push_back(std::move(item));
  body["stream"] = true;
  if (request.web_search) {
    // The innermost braces are one key and value, the next pair the object, and the outer pair the
    // array's elements: [{"type": "web_search"}].
    body["tools"] = nlohmann::ordered_json::array({{{"type", "web_search"}}});
  }
  return body;
}

}  // namespace pellora::backend
