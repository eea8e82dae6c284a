#include "server/devops/application/shell_words.hpp"

#include <algorithm>
#include <utility>

#include "base/biz/biz_error.hpp"

namespace server::devops::application::shell {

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
  if (escaped_) {
    escaped_ = false;
    wordStart_ = false;
    // A quoted newline joins the lines; any other quoted character is text.
    if (Top() == Kind::Heredoc && c != '\n') line_ += c;
    return;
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
      if (dollar_) {
        dollar_ = false;
        if (c == '(') {
          stack_.push_back(Frame{Kind::Paren});
          justOpened_ = true;
          return;
        }
      }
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
      if (Top() == Kind::Arith) break;  // a comparison or a shift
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
  bodies_.insert(bodies_.begin(), announced_.begin(), announced_.end());
  announced_.clear();
  StartBodies();
}

void ScriptText::StartBodies() {
  line_.clear();
  lineHasValue_ = false;
  stack_.push_back(Frame{bodies_.front().quoted ? Kind::HeredocRaw : Kind::Heredoc});
}

void ScriptText::StepHeredoc(char c) {
  const Heredoc& doc = bodies_.front();
  if (c == '\n') {
    std::string_view line = line_;
    if (doc.stripTabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
    if (line == doc.delimiter) {
      if (lineHasValue_) throw base::biz::NewBizErr("params错误: 参数不能结束 here-document");
      stack_.pop_back();
      bodies_.erase(bodies_.begin());
      if (!bodies_.empty()) {
        StartBodies();
      } else {
        wordStart_ = true;
      }
      return;
    }
    line_.clear();
    lineHasValue_ = false;
    return;
  }
  line_ += c;
  if (Top() == Kind::HeredocRaw) return;
  if (dollar_) {
    dollar_ = false;
    if (c == '(') {
      stack_.push_back(Frame{Kind::Paren});
      justOpened_ = true;
      return;
    }
  }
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
  dollar_ = false;
  less_ = false;
  justOpened_ = false;
  parenStart_ = false;
  if (redirect_ != Redirect::None) {
    // The value is (part of) a here-document's delimiter: quoted, so the body is literal.
    redirect_ = Redirect::Word;
    reading_.delimiter += value;
    reading_.quoted = true;
    return out + Quote(value);
  }
  switch (Top()) {
    case Kind::Single:
      for (char c : value) {
        if (c == '\'') {
          out += "'\\''";
        } else {
          out += c;
        }
      }
      return out;
    case Kind::Double:
      return out + '"' + Quote(value) + '"';
    case Kind::AnsiC:
      return out + '\'' + Quote(value) + "$'";
    case Kind::Heredoc:
    case Kind::HeredocRaw:
      line_ += value;
      lineHasValue_ = true;
      return out.append(value);
    case Kind::Arith:
      wordStart_ = false;
      return out + (Digits(value) ? std::string(value) : Quote(value));
    default:
      wordStart_ = false;
      return out + Quote(value);
  }
}

}  // namespace server::devops::application::shell
