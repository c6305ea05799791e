#include "platform/known_folders.h"

#include <optional>

#include "base/unicode.h"

namespace crv::platform {
namespace {

// The tokens of Valve's KeyValues text: quoted or bare strings, braces; // starts a comment.
class VdfTokens {
 public:
  explicit VdfTokens(std::string_view text) : text_(text) {}

  enum class Kind { kString, kOpen, kClose, kEnd };
  struct Token {
    Kind kind = Kind::kEnd;
    std::string text;
  };

  Token Next() {
    SkipSpaceAndComments();
    if (i_ >= text_.size()) return {};
    const char c = text_[i_];
    if (c == '{' || c == '}') {
      ++i_;
      return {c == '{' ? Kind::kOpen : Kind::kClose, {}};
    }
    Token t{Kind::kString, {}};
    if (c == '"') {
      for (++i_; i_ < text_.size() && text_[i_] != '"'; ++i_) {
        if (text_[i_] == '\\' && i_ + 1 < text_.size()) {
          const char e = text_[++i_];
          t.text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
        } else {
          t.text.push_back(text_[i_]);
        }
      }
      ++i_;  // the closing quote
      return t;
    }
    while (i_ < text_.size() && !IsSpace(text_[i_]) && text_[i_] != '{' && text_[i_] != '}' &&
           text_[i_] != '"') {
      t.text.push_back(text_[i_++]);
    }
    return t;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  void SkipSpaceAndComments() {
    for (;;) {
      while (i_ < text_.size() && IsSpace(text_[i_])) ++i_;
      if (text_.substr(i_, 2) != "//") return;
      while (i_ < text_.size() && text_[i_] != '\n') ++i_;
    }
  }

  std::string_view text_;
  std::size_t i_ = 0;
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Skips the rest of a block whose opening brace was just read.
void SkipBlock(VdfTokens& tokens) {
  for (int depth = 1; depth > 0;) {
    const auto t = tokens.Next();
    if (t.kind == VdfTokens::Kind::kEnd) return;
    if (t.kind == VdfTokens::Kind::kOpen) ++depth;
    if (t.kind == VdfTokens::Kind::kClose) --depth;
  }
}

// Reads the block of one library (its opening brace just read) and returns its "path".
std::optional<std::string> LibraryBlockPath(VdfTokens& tokens) {
  std::optional<std::string> path;
  for (;;) {
    const auto key = tokens.Next();
    if (key.kind != VdfTokens::Kind::kString) return path;  // its closing brace, or the end
    const auto value = tokens.Next();
    if (value.kind == VdfTokens::Kind::kOpen) {
      SkipBlock(tokens);
    } else if (value.kind == VdfTokens::Kind::kString) {
      if (base::EqualFoldAscii(key.text, "path")) path = value.text;
    } else {
      return path;
    }
  }
}

}  // namespace

std::vector<std::string> SteamLibraryPaths(std::string_view vdf) {
  using Kind = VdfTokens::Kind;
  std::vector<std::string> paths;
  VdfTokens tokens(vdf);
  // "libraryfolders" { "0" { "path" "..." ... } "1" { ... } }; files written before 2021 list
  // the extra libraries directly: "LibraryFolders" { "1" "/mnt/games/SteamLibrary" }.
  if (tokens.Next().kind != Kind::kString || tokens.Next().kind != Kind::kOpen) return paths;
  for (;;) {
    const auto key = tokens.Next();
    if (key.kind != Kind::kString) return paths;
    const auto value = tokens.Next();
    if (value.kind == Kind::kOpen) {
      auto path = LibraryBlockPath(tokens);
      if (AllDigits(key.text) && path && !path->empty()) paths.push_back(std::move(*path));
    } else if (value.kind == Kind::kString) {
      if (AllDigits(key.text) && !value.text.empty()) paths.push_back(value.text);
    } else {
      return paths;
    }
  }
}

}  // namespace crv::platform
