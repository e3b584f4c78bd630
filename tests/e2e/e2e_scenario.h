#pragma once
// The texts of the end-to-end scenario, shared by the script that drives the program and by the
// test that scripts the fake upstream and checks the store afterwards.
namespace pellora::e2e {

inline constexpr char EMAIL[] = "ada@example.com";
// Signing in again types the address as a person might: other capitals, stray blanks.
inline constexpr char EMAIL_AS_RETYPED[] = "  Ada@Example.COM ";
inline constexpr char PASSWORD[] = "lisbon-tram-28";
inline constexpr char SECURITY_ANSWER[] = "Rex";
inline constexpr char NEW_PASSWORD[] = "castle-hill-1147";

inline constexpr char REQUEST_A[] = "Help me plan a weekend trip to Lisbon";
inline constexpr char QUESTION_1[] = "What matters most on this trip?";
inline constexpr char CHOICE_1[] = "Food and wine";
inline constexpr char QUESTION_2[] = "What daily budget should the plan assume?";
inline constexpr char ANSWER_2[] = "About 150 EUR a day";
inline constexpr char FINAL_PROMPT[] =
    "Plan a two-day weekend in Lisbon focused on food and wine, for a budget of about 150 EUR a "
    "day.";
inline constexpr char FINAL_PROMPT_ADDITION[] = " Keep it short.";
// The answer to the final prompt arrives in these pieces; together they are Markdown.
inline constexpr const char* ANSWER_A_DELTAS[] = {
    "## Lisbon weekend plan\n\n",
    "**Saturday:** start at the *Time Out Market*, then walk through Alfama.\n\n",
    "**Sunday:** pastries in Belém and a wine tasting in Bairro Alto.\n\n",
    "```python\nbudget = {\"Saturday\": 140, \"Sunday\": 150}  # EUR\n",
    "total = sum(budget.values())\nprint(f\"{total} EUR for the weekend\")\n```\n\n",
    "| Day | Budget |\n|---|---|\n| Saturday | 140 EUR |\n| Sunday | 150 EUR |\n",
};
inline constexpr char ANSWER_A_HEADING[] = "Lisbon weekend plan";
inline constexpr char SOURCE_1_TITLE[] = "Visit Lisboa: Time Out Market";
inline constexpr char SOURCE_1_URL[] = "https://www.visitlisboa.com/en/places/time-out-market";
inline constexpr char SOURCE_2_TITLE[] = "Belém pastries guide";
inline constexpr char SOURCE_2_URL[] = "https://example.org/belem-pastries";

inline constexpr char REQUEST_B[] = "Summarise the attached notes";
inline constexpr char ATTACHMENT_TEXT_NAME[] = "notes.md";
inline constexpr char ATTACHMENT_IMAGE_NAME[] = "chart.png";
inline constexpr char ANSWER_B[] = "The notes list three tasks and the chart shows rising sales.";

inline constexpr char REQUEST_B2[] = "Write a long story about a tram";
// The slow answer that the user stops: the first pieces arrive, the rest never does.
inline constexpr char SLOW_PIECE[] = "Tram 28 climbed the hill. ";
inline constexpr int SLOW_PIECES = 60;
inline constexpr int SLOW_PIECE_PAUSE_MS = 150;
inline constexpr char REGENERATED_B2[] = "A short story: the tram reached the castle at dawn.";

inline constexpr char RENAMED_B[] = "Attachment review";

inline constexpr char REQUEST_C[] = "Throwaway question";
inline constexpr char ANSWER_C[] = "A throwaway answer.";

// The "about-you" run: About you is set, an interview uses it, and Remember adds an answer.
inline constexpr char ABOUT_YOU[] = "Vegetarian, living in Porto. I travel by train.";
inline constexpr char REQUEST_D[] = "Suggest a day trip from Porto";
inline constexpr char QUESTION_D1[] = "What is your budget for the day?";
inline constexpr char ANSWER_D1[] = "60 EUR";
inline constexpr char QUESTION_D2[] = "Which season are you travelling in?";
inline constexpr char REMEMBERED_D1[] = "budget: 60 EUR";

// The "endings" run: one answer stops at the length limit, the next breaks off with an
// upstream error; both keep what arrived and say why, and say it again after a restart.
inline constexpr char REQUEST_G[] = "How long is the Tagus river?";
inline constexpr const char* ANSWER_G_DELTAS[] = {"The Tagus runs ", "about 1,007 km from Spain"};
inline constexpr char ANSWER_G_START[] = "The Tagus runs about 1,007 km";
inline constexpr char LENGTH_LIMIT_NOTICE[] =
    "The answer stopped early: it reached the length limit.";
inline constexpr char REQUEST_G2[] = "And the Douro?";
inline constexpr char ANSWER_G2_PART[] = "The Douro rises in Spain. ";
inline constexpr char UPSTREAM_REASON[] = "The model is overloaded right now.";

// The "kept-work" run: an interview whose next step fails is kept and resumed, and an answer
// whose backend is killed mid-way keeps what had arrived.
inline constexpr char REQUEST_E[] = "Plan a bike tour in the Alps";
inline constexpr char QUESTION_E1[] = "How many days do you have?";
inline constexpr char ANSWER_E1[] = "Five days";
inline constexpr char QUESTION_E2[] = "Which month will you ride in?";
inline constexpr char REQUEST_F[] = "Tell me a long story about a mountain pass";
inline constexpr char INTERVIEW_FAILED_TEXT[] =
    "The interviewer could not form a question. Retry, or send your request directly.";

}  // namespace pellora::e2e
