/*
 * Finds a .env file, parses it and puts its assignments into the process environment.
 * for_this_process() gathers the places to look, find_env_file() picks the first regular file
 * among them, and load_env_file() feeds its text through parse_env_text() to setenv. Variables
 * that are already set keep their value, so the environment wins over the file.
 */
#include "backend/base/env_file.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "backend/base/settings.h"
#include "backend/base/text.h"

namespace pellora::backend {
namespace fs = std::filesystem;
namespace {

// '\r' is included so that lines ending in CRLF lose it when stripped. '\n' is left out because
// lines are already cut there.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string strip(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Refuses names with a blank inside, so a line such as "MY KEY=1" is skipped. An empty name or one
// with '=' would make setenv fail.
bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c == '=' || c == '\0' || is_blank(c) || c == '\n') return false;
  }
  return true;
}

char unescape(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    default:
      return c;  // \" \\ \' and anything else: the character itself
  }
}

}  // namespace

EnvAssignments parse_env_text(const std::string& text) {
  EnvAssignments out;
  std::map<std::string, std::size_t> index;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  // index maps a name to its slot in out, so a repeated name replaces the value in place: A=1,
  // B=2, A=3 gives A=3, B=2.
  auto add = [&](std::string name, std::string value) {
    auto it = index.find(name);
    if (it != index.end()) {
      out[it->second].second = std::move(value);
    } else {
      index.emplace(name, out.size());
      out.emplace_back(std::move(name), std::move(value));
    }
  };
  while (pos < n) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = n;
    std::string line = strip(std::string_view(text).substr(pos, eol - pos));
    std::size_t next = eol + 1;
    if (line.empty() || line[0] == '#') {
      pos = next;
      continue;
    }
    // The blank after the word is required, so that "exporter=1" keeps its full name and
    // "export=1" sets a variable called export.
    if (line.rfind("export", 0) == 0 && line.size() > 6 && is_blank(line[6])) {
      line = strip(std::string_view(line).substr(6));
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      pos = next;
      continue;
    }
    std::string name = strip(std::string_view(line).substr(0, eq));
    std::string rest = strip(std::string_view(line).substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
      // A quoted value may run over several lines: scan the raw text from the opening quote.
      const char quote = rest[0];
      const std::size_t line_start = pos;
      // Only blanks lie between the first '=' and the quote, so this finds the quote seen in
      // rest[0], now as a position in the whole text.
      const std::size_t open = text.find(quote, text.find('=', line_start) + 1);
      std::size_t i = open + 1;
      bool closed = false;
      while (i < n) {
        const char c = text[i];
        if (c == quote) {
          closed = true;
          break;
        }
        // Only double quotes take escapes. Both characters are consumed together, so an escaped
        // quote does not end the value.
        if (quote == '"' && c == '\\' && i + 1 < n) {
          value += unescape(text[i + 1]);
          i += 2;
          continue;
        }
        value += c;
        ++i;
      }
      // Without a closing quote the scan has run to the end of the text, so what it gathered is
      // replaced. next still points behind the first line, and the lines after it are parsed as
      // usual.
      if (!closed) {
        // An unterminated quote: take the rest of this line literally.
        value = rest.substr(1);
      } else {
        // Parsing goes on after the line that holds the closing quote, and anything behind the
        // quote on that line is ignored.
        eol = text.find('\n', i);
        next = eol == std::string::npos ? n : eol + 1;
      }
    } else {
      // An inline comment starts at a '#' preceded by white space.
      std::size_t cut = rest.size();
      // Starts at 1 because each step looks at the character before. "a#b # c" gives "a#b": the
      // first '#' has no blank in front of it.
      for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '#' && is_blank(rest[i - 1])) {
          cut = i;
          break;
        }
      }
      value = strip(std::string_view(rest).substr(0, cut));
    }
    if (valid_name(name)) add(std::move(name), std::move(value));
    pos = next;
  }
  return out;
}

EnvSearch EnvSearch::for_this_process() {
  EnvSearch s;
  if (const char* v = std::getenv("PELLORA_ENV_FILE")) s.explicit_file = v;
#ifdef _WIN32
  // The per-user folder that by default also holds the desktop client's data.
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) {
    s.per_user_dir = fs::path(appdata) / "Pellora";
  } else if (const char* profile = std::getenv("USERPROFILE")) {
    s.per_user_dir = fs::path(profile) / "Pellora";
  }
#endif
  // The error_code overloads keep a failed lookup from throwing. Without /proc/self/exe the folder
  // stays empty, and find_env_file() skips it.
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (!ec) s.executable_dir = exe.parent_path();
  // The same resource folder as the desktop client's: the program tree's resources/ when the
  // program runs from its tree, else the installed share/pellora beside bin/.
  const fs::path tree_resources = fs::path(PELLORA_SOURCE_DIR) / "resources";
  if (fs::is_directory(tree_resources, ec)) {
    s.resource_dir = tree_resources.lexically_normal();
  } else if (!s.executable_dir.empty()) {
    s.resource_dir = (s.executable_dir.parent_path() / "share" / "pellora").lexically_normal();
  }
  s.working_dir = fs::current_path(ec);
  return s;
}

std::optional<fs::path> find_env_file(const EnvSearch& search) {
  std::vector<fs::path> candidates;
  if (search.explicit_file) {
    std::string p = trim_unicode(*search.explicit_file);
    if (!p.empty()) {
      // Expands "~" and "~/x" only; a form such as "~name/x" is used as it stands.
      if (p[0] == '~' && (p.size() == 1 || p[1] == '/')) {
        const char* home = std::getenv("HOME");
        p = std::string(home ? home : "") + p.substr(1);
      }
      candidates.emplace_back(p);
    }
  }
  // Empty folders are left out, since joining ".env" to an empty path would give a relative path
  // that is looked up in the current directory.
  if (!search.per_user_dir.empty()) candidates.push_back(search.per_user_dir / ".env");
  if (!search.executable_dir.empty()) candidates.push_back(search.executable_dir / ".env");
  if (!search.resource_dir.empty()) candidates.push_back(search.resource_dir / ".env");
  if (!search.working_dir.empty()) candidates.push_back(search.working_dir / ".env");
  std::error_code ec;
  // The first match wins in the order added. An explicit file that is not there is passed over,
  // and the search goes on.
  for (const auto& c : candidates) {
    if (fs::is_regular_file(c, ec)) return c;
  }
  if (!search.working_dir.empty()) {
    fs::path dir = search.working_dir;
    // Climbs from the working directory, which was itself checked above: /a/b leads to /a/.env and
    // then /.env. The root is its own parent, which ends the loop.
    while (dir.has_parent_path() && dir.parent_path() != dir) {
      dir = dir.parent_path();
      if (fs::is_regular_file(dir / ".env", ec)) return dir / ".env";
    }
  }
  return std::nullopt;
}

std::optional<fs::path> load_env_file(const EnvSearch& search) {
  const auto path = find_env_file(search);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // setenv must not run while other threads read the environment, so loading belongs before they
  // start.
  for (const auto& [name, value] : parse_env_text(buf.str())) {
    ::setenv(name.c_str(), value.c_str(), 0);  // never override what is already set
  }
  return path;
}

void load_pellora_environment() {
  load_env_file(EnvSearch::for_this_process());
}

}  // namespace pellora::backend
