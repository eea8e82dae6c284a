#include "server/machine/shell_words.hpp"

#include <algorithm>
#include <utility>

#include "base/biz/errors.hpp"

namespace server::machine::shell {

std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Characters that end an unquoted word (besides blanks and newlines).
bool Operator(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void ScriptText::Feed(std::string_view text) {
  for (char c : text) Step(c);
}

void ScriptText::Step(char c) {
  // A here-document body is read line by line up to its delimiter, whatever its text opens: a
  // $( or a quote in it is parsed only when the body is expanded.
  if (body_ >= 0) {
    if (c != '\n') {
      line_ += c;
    } else if (!escaped_ && EndOfBodyLine()) {
      return;
    }
  }
  if (escaped_) {
    escaped_ = false;
    wordStart_ = false;
    return;  // a quoted character is text, a quoted newline joins the lines
  }
  switch (Top()) {
    case Kind::Single:
      if (c == '\'') stack_.pop_back();
      return;
    case Kind::AnsiC:
      if (c == '\\') {
        escaped_ = true;
      } else if (c == '\'') {
        stack_.pop_back();
      }
      return;
    case Kind::Double:
      if (OpensSubstitution(c)) return;
      if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        stack_.pop_back();
      } else if (c == '$') {
        dollar_ = true;
      } else if (c == '`') {
        stack_.push_back(Frame{Kind::Backtick});
      }
      return;
    case Kind::Comment:
      if (c == '\n') {
        stack_.pop_back();
        Step(c);
      }
      return;
    case Kind::Heredoc:
    case Kind::HeredocRaw:
      StepHeredoc(c);
      return;
    default:
      StepPlain(c);
  }
}

void ScriptText::StepPlain(char c) {
  if (redirect_ != Redirect::None) {
    StepDelimiter(c);
    if (redirect_ != Redirect::None) return;  // the character belonged to the delimiter
  }
  const bool wasLess = std::exchange(less_, false);
  const bool wasParenStart = std::exchange(parenStart_, false);
  if (std::exchange(justOpened_, false) && c == '(' && Top() == Kind::Paren) {
    stack_.back() = Frame{Kind::Arith, 1};  // "$((": the inner "(" is open
    return;
  }
  if (wasParenStart && c == '(') {
    // "((" where a command starts: arithmetic, whose "<<" is a shift. The first "(" counted
    // itself as a subshell's in a $( ) around it.
    if (Top() == Kind::Paren || Top() == Kind::Arith) --stack_.back().depth;
    stack_.push_back(Frame{Kind::Arith, 1});
    return;
  }
  if (std::exchange(dollar_, false)) {
    if (c == '(') {
      stack_.push_back(Frame{Kind::Paren});
      justOpened_ = true;
      return;
    }
    if (c == '\'') {
      stack_.push_back(Frame{Kind::AnsiC});
      return;
    }
  }
  switch (c) {
    case '\\':
      escaped_ = true;
      break;
    case '\'':
      stack_.push_back(Frame{Kind::Single});
      break;
    case '"':
      stack_.push_back(Frame{Kind::Double});
      break;
    case '`':
      if (Top() == Kind::Backtick) {
        stack_.pop_back();
      } else {
        stack_.push_back(Frame{Kind::Backtick});
      }
      break;
    case '$':
      dollar_ = true;
      break;
    case '#':
      if (wordStart_) {
        stack_.push_back(Frame{Kind::Comment});
        return;
      }
      break;
    case '(':
      if (Top() == Kind::Paren || Top() == Kind::Arith) ++stack_.back().depth;
      parenStart_ = wordStart_ && Top() != Kind::Arith;
      break;
    case ')':
      if (Top() == Kind::Paren || Top() == Kind::Arith) {
        if (stack_.back().depth > 0) {
          --stack_.back().depth;
        } else {
          stack_.pop_back();
          wordStart_ = false;  // $( … ) is part of the word around it
          return;
        }
      }
      break;
    case '<':
      // In $(( )) a comparison or a shift; in a body, text until the body is expanded.
      if (Top() == Kind::Arith || body_ >= 0) break;
      if (wasLess) {
        reading_ = Heredoc{};
        redirect_ = Redirect::Operator;
      } else {
        less_ = true;
      }
      break;
    case '\n':
      wordStart_ = true;
      EndOfLine();
      return;
    default:
      break;
  }
  wordStart_ = Blank(c) || Operator(c);
}

// The here-document operator after "<<": "-", blanks, then a word whose quotes are removed (any
// quoting makes the body literal). Leaves redirect_ None once the word has ended.
void ScriptText::StepDelimiter(char c) {
  if (redirect_ == Redirect::Operator) {
    if (c == '-' && reading_.delimiter.empty() && !reading_.stripTabs) {
      reading_.stripTabs = true;
      return;
    }
    if (c == '<' && !reading_.stripTabs) {  // "<<<": a here-string, not a document
      redirect_ = Redirect::None;
      return;
    }
    if (Blank(c)) return;
    redirect_ = Redirect::Word;
  }
  if (delimEscape_) {
    delimEscape_ = false;
    reading_.delimiter += c;
    return;
  }
  if (delimQuote_ != 0) {
    if (c == delimQuote_) {
      delimQuote_ = 0;
    } else {
      reading_.delimiter += c;
    }
    return;
  }
  if (c == '\\') {
    delimEscape_ = true;
    reading_.quoted = true;
  } else if (c == '\'' || c == '"') {
    delimQuote_ = c;
    reading_.quoted = true;
  } else if (Blank(c) || c == '\n' || Operator(c)) {
    announced_.push_back(std::move(reading_));
    reading_ = Heredoc{};
    redirect_ = Redirect::None;  // the character is read as usual
  } else {
    reading_.delimiter += c;
  }
}

void ScriptText::EndOfLine() {
  if (announced_.empty()) return;
  StartBody(std::exchange(announced_, {}));
}

void ScriptText::StartBody(std::vector<Heredoc> docs) {
  line_.clear();
  lineHasValue_ = false;
  const Kind kind = docs.front().quoted ? Kind::HeredocRaw : Kind::Heredoc;
  body_ = static_cast<int>(stack_.size());
  stack_.push_back(Frame{kind, 0, std::move(docs)});
}

bool ScriptText::EndOfBodyLine() {
  Frame& body = stack_[static_cast<std::size_t>(body_)];
  const Heredoc& doc = body.docs.front();
  std::string_view line = line_;
  if (doc.stripTabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
  const bool ends = line == doc.delimiter;
  if (ends && lineHasValue_) throw base::biz::ClientError("params错误: 参数不能结束 here-document");
  line_.clear();
  lineHasValue_ = false;
  if (!ends) return false;
  std::vector<Heredoc> rest = std::move(body.docs);
  stack_.resize(static_cast<std::size_t>(body_));  // with whatever the body's text left open
  body_ = -1;
  escaped_ = dollar_ = less_ = justOpened_ = parenStart_ = false;
  rest.erase(rest.begin());
  if (!rest.empty()) {
    StartBody(std::move(rest));
  } else {
    wordStart_ = true;
  }
  return true;
}

// After a "$", a "(" opens a command substitution; either way the "$" is used up.
bool ScriptText::OpensSubstitution(char c) {
  if (!std::exchange(dollar_, false) || c != '(') return false;
  stack_.push_back(Frame{Kind::Paren});
  justOpened_ = true;
  return true;
}

void ScriptText::StepHeredoc(char c) {
  if (c == '\n' || Top() == Kind::HeredocRaw) return;
  if (OpensSubstitution(c)) return;
  if (c == '\\') {
    escaped_ = true;
  } else if (c == '$') {
    dollar_ = true;
  } else if (c == '`') {
    stack_.push_back(Frame{Kind::Backtick});
  }
}

std::string ScriptText::Insert(std::string_view value) {
  std::string out;
  if (escaped_) {
    // The script's backslash would quote the first character written here: a newline after it
    // makes it a line continuation, which the shell removes.
    escaped_ = false;
    out += '\n';
  }
  const std::size_t start = out.size();
  dollar_ = false;
  less_ = false;
  justOpened_ = false;
  parenStart_ = false;
  if (redirect_ != Redirect::None) {
    // The value is (part of) a here-document's delimiter: quoted, so the body is literal.
    redirect_ = Redirect::Word;
    reading_.delimiter += value;
    reading_.quoted = true;
    out += Quote(value);
  } else {
    switch (Top()) {
      case Kind::Single:
        for (char c : value) {
          if (c == '\'') {
            out += "'\\''";
          } else {
            out += c;
          }
        }
        break;
      case Kind::Double:
        out += '"' + Quote(value) + '"';
        break;
      case Kind::AnsiC:
        out += '\'' + Quote(value) + "$'";
        break;
      case Kind::Heredoc:
      case Kind::HeredocRaw:
        out += value;
        break;
      case Kind::Arith:
        out += Digits(value) ? std::string(value) : Quote(value);
        wordStart_ = false;
        break;
      default:
        out += Quote(value);
        wordStart_ = false;
    }
  }
  if (body_ >= 0) {
    // Part of the body's line, which it may not complete into the delimiter.
    line_.append(out, start);
    lineHasValue_ = true;
  }
  return out;
}

}  // namespace server::machine::shell
