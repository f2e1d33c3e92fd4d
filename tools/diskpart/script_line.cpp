#include "tools/diskpart/script_line.h"

#include <cctype>
#include <vector>

namespace diskpart {

namespace {

struct Token {
  std::string text;
  bool quoted = false;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Is(const Token& t, std::string_view keyword) { return !t.quoted && Lower(t.text) == keyword; }

// Words, "=" as a token of its own, and double-quoted strings.
[[nodiscard]] bool Tokenize(std::string_view text, std::vector<Token>* tokens, std::string* error) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '=') {
      tokens->push_back({"=", false});
      ++i;
    } else if (c == '"') {
      const std::size_t end = text.find('"', i + 1);
      if (end == std::string_view::npos) {
        *error = "unterminated quote";
        return false;
      }
      tokens->push_back({std::string(text.substr(i + 1, end - i - 1)), true});
      i = end + 1;
    } else {
      std::size_t end = i;
      while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '=' && text[end] != '"') ++end;
      tokens->push_back({std::string(text.substr(i, end - i)), false});
      i = end;
    }
  }
  return true;
}

[[nodiscard]] bool ParseUnsigned(std::string_view text, std::uint64_t* value, int base = 10) {
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > (base == 16 ? 16u : 19u)) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  *value = v;
  return true;
}

// key = value pairs and bare flags from position `from` on.
struct Option {
  std::string key;
  std::optional<Token> value;
};

[[nodiscard]] bool Options(const std::vector<Token>& t, std::size_t from, std::vector<Option>* options,
                           std::string* error) {
  for (std::size_t i = from; i < t.size();) {
    if (t[i].text == "=" && !t[i].quoted) {
      *error = "\"=\" without a name";
      return false;
    }
    Option option{Lower(t[i].text), std::nullopt};
    if (i + 1 < t.size() && t[i + 1].text == "=" && !t[i + 1].quoted) {
      if (i + 2 >= t.size() || (t[i + 2].text == "=" && !t[i + 2].quoted)) {
        *error = "\"" + t[i].text + " =\" without a value";
        return false;
      }
      option.value = t[i + 2];
      i += 3;
    } else {
      i += 1;
    }
    options->push_back(std::move(option));
  }
  return true;
}

[[nodiscard]] bool ParseNumberArgument(const std::vector<Token>& t, std::size_t at, ScriptLine* line,
                                       std::string* error) {
  std::uint64_t n = 0;
  if (t.size() != at + 1 || !ParseUnsigned(t[at].text, &n) || n > 0x7FFFFFFF) {
    *error = "expected one number";
    return false;
  }
  line->number = static_cast<std::int64_t>(n);
  return true;
}

[[nodiscard]] bool ParseCreate(const std::vector<Token>& t, ScriptLine* line, std::string* error) {
  if (t.size() < 3 || !Is(t[1], "partition") || !Is(t[2], "primary")) {
    *error = "only \"create partition primary\" is supported";
    return false;
  }
  std::vector<Option> options;
  if (!Options(t, 3, &options, error)) return false;
  for (const Option& o : options) {
    std::uint64_t n = 0;
    if (o.key == "size" || o.key == "offset") {
      // Both are bounded so that later byte arithmetic cannot overflow.
      if (!o.value || !ParseUnsigned(o.value->text, &n) || (n == 0 && o.key == "size") ||
          n > (std::uint64_t{1} << 40)) {
        *error = "bad " + o.key;
        return false;
      }
      (o.key == "size" ? line->sizeMiB : line->offsetKiB) = n;
    } else if (o.key == "id" && o.value) {
      line->id = o.value->text;
    } else {
      *error = "unknown option \"" + o.key + "\"";
      return false;
    }
  }
  line->verb = Verb::CreatePrimary;
  return true;
}

[[nodiscard]] bool ParseFormat(const std::vector<Token>& t, ScriptLine* line, std::string* error) {
  std::vector<Option> options;
  if (!Options(t, 1, &options, error)) return false;
  bool haveFs = false;
  for (const Option& o : options) {
    if (o.key == "fs" && o.value) {
      const std::string fs = Lower(o.value->text);
      if (fs == "fat32") {
        line->fat = FatKind::Fat32;
      } else if (fs == "fat") {
        line->fat = FatKind::Fat16;
      } else {
        *error = "unsupported file system \"" + o.value->text + "\"";
        return false;
      }
      haveFs = true;
    } else if (o.key == "label" && o.value) {
      line->label = o.value->text;
    } else if (o.key == "quick" && !o.value) {
      // Every format is quick.
    } else {
      *error = "unknown option \"" + o.key + "\"";
      return false;
    }
  }
  if (!haveFs) {
    *error = "FS= is missing";
    return false;
  }
  line->verb = Verb::Format;
  return true;
}

[[nodiscard]] bool ParseTokens(std::vector<Token>& t, ScriptLine* line, std::string* error) {
  if (t.empty()) {
    line->verb = Verb::Empty;
    return true;
  }
  const std::string verb = t[0].quoted ? std::string() : Lower(t[0].text);
  auto exactly = [&](std::size_t n, Verb v) {
    if (t.size() != n) {
      *error = "unexpected words after the command";
      return false;
    }
    line->verb = v;
    return true;
  };
  if (verb == "select" && t.size() >= 2 && Is(t[1], "disk")) {
    line->verb = Verb::SelectDisk;
    return ParseNumberArgument(t, 2, line, error);
  }
  if (verb == "select" && t.size() >= 2 && Is(t[1], "partition")) {
    line->verb = Verb::SelectPartition;
    return ParseNumberArgument(t, 2, line, error);
  }
  if (verb == "remove") {
    if (t.size() == 4 && Is(t[1], "letter") && t[2].text == "=" && t[3].text.size() == 1 &&
        std::isalpha(static_cast<unsigned char>(t[3].text[0]))) {
      line->verb = Verb::RemoveLetter;
      return true;
    }
    *error = "expected \"remove letter = X\"";
    return false;
  }
  if (verb == "clean") return exactly(1, Verb::Clean);
  if (verb == "convert" && t.size() == 2 && Is(t[1], "gpt")) return exactly(2, Verb::ConvertGpt);
  if (verb == "convert" && t.size() == 2 && Is(t[1], "mbr")) return exactly(2, Verb::ConvertMbr);
  if (verb == "create") return ParseCreate(t, line, error);
  if (verb == "gpt") {
    std::uint64_t attributes = 0;
    if (t.size() == 4 && Is(t[1], "attributes") && t[2].text == "=" && ParseUnsigned(t[3].text, &attributes, 16) &&
        (t[3].text.starts_with("0x") || t[3].text.starts_with("0X"))) {
      line->verb = Verb::GptAttributes;
      line->attributes = attributes;
      return true;
    }
    *error = "expected \"gpt attributes=0xHEX\"";
    return false;
  }
  if (verb == "format") return ParseFormat(t, line, error);
  if (verb == "assign") return exactly(1, Verb::Assign);
  if (verb == "list" && t.size() == 2 && Is(t[1], "volume")) return exactly(2, Verb::ListVolume);
  if (verb == "exit") return exactly(1, Verb::Exit);
  *error = "unknown command";
  return false;
}

}  // namespace

bool ParseScriptLine(std::string_view text, ScriptLine* line, std::string* error, bool* noErr) {
  *line = ScriptLine{};
  *noErr = false;
  std::vector<Token> tokens;
  if (!Tokenize(text, &tokens, error)) return false;
  if (!tokens.empty() && Is(tokens.back(), "noerr")) {
    *noErr = true;
    tokens.pop_back();
  }
  line->noErr = *noErr;
  return ParseTokens(tokens, line, error);
}

}  // namespace diskpart
