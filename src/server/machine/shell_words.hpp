#pragma once
// Values placed into shell text so that the shell reads each one as the literal text it is.
//
// What makes a value literal depends on where it stands in the script. Outside quotes it goes
// in as one single-quoted word. Inside the script's own quotes it closes them, goes in
// single-quoted and reopens them, so that `echo "dir={{.dir}}"` and `grep '{{.pat}}' f` mean
// what they meant before and a value still cannot split into several words there. In a
// here-document body, where quotes would be text, it goes in as it is (it cannot contain a
// newline, and a line it completes may not end the document). In $((…)) only a number goes in
// as it is; anything else is quoted, which the shell refuses there.
//
// ScriptText follows the script as a POSIX shell reads it (quotes, escapes, $( ), backquotes,
// comments, here-documents) far enough to know which of these holds at each insertion.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace server::machine::shell {

// `s` as one single-quoted word: each ' becomes '\''.
std::string Quote(std::string_view s);

class ScriptText {
 public:
  // Follows the script's own text, which continues what was fed and inserted before.
  // Raises BizError "params错误: …" when a line completed by a value would end a here-document.
  void Feed(std::string_view text);
  // The text that stands for `value` at the current point (it leaves the quoting as it was).
  std::string Insert(std::string_view value);

 private:
  enum class Kind { Plain, Paren, Arith, Backtick, Single, Double, AnsiC, Comment, Heredoc, HeredocRaw };
  struct Heredoc {
    std::string delimiter;
    bool stripTabs = false;
    bool quoted = false;  // nothing in the body is expanded
  };
  struct Frame {
    Kind kind;
    int depth = 0;                   // Paren, Arith: parentheses opened inside
    std::vector<Heredoc> docs = {};  // a body: its document, then the rest of its line's
  };
  // After "<<": the operator's "-", blanks, then the delimiter word.
  enum class Redirect { None, Operator, Word };

  Kind Top() const { return stack_.back().kind; }
  void Step(char c);
  void StepPlain(char c);
  void StepDelimiter(char c);
  void StepHeredoc(char c);
  bool OpensSubstitution(char c);
  void EndOfLine();
  void StartBody(std::vector<Heredoc> docs);
  // At a newline in a body: whether the line ended the body (then closed).
  bool EndOfBodyLine();

  std::vector<Frame> stack_{Frame{Kind::Plain}};
  bool escaped_ = false;    // the previous character was a backslash that quotes this one
  bool dollar_ = false;     // the previous character was an unquoted "$"
  bool less_ = false;       // the previous character was an unquoted "<"
  bool wordStart_ = true;   // no character of a word yet (a "#" here starts a comment)
  bool justOpened_ = false; // "$(" was the last thing read: "(" next makes it "$(("
  bool parenStart_ = false; // "(" was read where a command starts: "(" next makes it "(("

  Redirect redirect_ = Redirect::None;
  Heredoc reading_;         // the here-document whose operator is being read
  char delimQuote_ = 0;     // the quote open inside the delimiter word
  bool delimEscape_ = false;
  std::vector<Heredoc> announced_;  // bodies start after the end of this line, in this order
  int body_ = -1;                   // the stack index of the body being read, if any
  std::string line_;                // the body line read so far
  bool lineHasValue_ = false;
};

}  // namespace server::machine::shell
