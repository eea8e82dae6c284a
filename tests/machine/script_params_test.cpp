// Script parameters as the run route fills them, run on the test sshd by the account's login
// shell (bash) and by dash: every value arrives as the one literal word it is, wherever the
// script puts it, and nothing but the script runs.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "base/biz/biz_error.hpp"
#include "support/ssh_fixture.hpp"
#include "server/machine/machine_script_service.hpp"
#include "server/machine/shell_words.hpp"
#include "base/ssh/ssh_error.hpp"

namespace {

using namespace machine_test;
using server::machine::FillScriptParams;
namespace shell = server::machine::shell;

std::string Params(const boost::json::object& o) { return boost::json::serialize(o); }

// The message FillScriptParams raises, or "" when it fills the script.
std::string Refusal(const std::string& script, const std::string& params) {
  try {
    FillScriptParams(script, params);
    return "";
  } catch (const base::biz::BizError& e) {
    return e.Error();
  }
}

class ScriptParams : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_SSH(e);
    env_ = e;
    std::filesystem::copy_file(env_.knownHosts, dir_.File("known_hosts"));
    auto ctx = ContextWith(dir_.File("known_hosts"), ssh::HostKeyPolicy::Strict);
    cli_ = std::make_unique<m::Cli>(MachineOf(1, env_), ctx);
    marker_ = "/tmp/quillon-script-params-" + std::to_string(::getpid());
    cli_->Run("rm -f " + marker_);
  }
  void TearDown() override {
    if (cli_) cli_->Run("rm -f " + marker_);
  }

  // The filled script's output as bash (the login shell) and as dash run it.
  std::vector<std::string> RunBoth(const std::string& script, const std::string& params) {
    const std::string command = FillScriptParams(script, params);
    return {cli_->Run(command), cli_->Run("sh -c " + shell::Quote(command))};
  }
  bool MarkerMade() { return cli_->Run("test -e " + marker_ + " && echo yes || echo no") == "yes\n"; }

  SshEnv env_;
  TempDir dir_;
  std::unique_ptr<m::Cli> cli_;
  std::string marker_;
};

// Values that would split into several words, glob, expand or read as a redirection if they were
// pasted as they are.
TEST_F(ScriptParams, HostileValuesArriveAsOneLiteralArgument) {
  const std::vector<std::string> values = {
      "/etc -maxdepth 0 -exec touch " + marker_ + " {} +",
      "a b  c",
      "tab\there",
      "  leading and trailing  ",
      "",
      "{}",
      "*",
      "/e*",
      "?",
      "[a-z]*",
      "~",
      "~root/x",
      "{a,b}",
      "!x",
      "%s %d",
      "a=b",
      "x}",
      "{{.v}}",
      "中文 値",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    const std::string params = Params({{"v", v}});
    for (const std::string& out : RunBoth("printf '[%s]\\n' {{.v}}", params)) EXPECT_EQ(out, "[" + v + "]\n");
    // Joined to the text around it, still one word.
    for (const std::string& out : RunBoth("printf '[%s]\\n' pre{{.v}}post", params))
      EXPECT_EQ(out, "[pre" + v + "post]\n");
  }
  // The probe that ran a command through find's arguments: the whole value is one start path.
  const std::string find = "find {{.dir}} -maxdepth 0";
  const std::string params = Params({{"dir", "/etc -maxdepth 0 -exec touch " + marker_ + " {} +"}});
  const std::string command = FillScriptParams(find, params);
  for (const std::string& c : {command, "sh -c " + shell::Quote(command)}) {
    try {
      cli_->Run(c);
      ADD_FAILURE() << "find found a path named by the whole value";
    } catch (const ssh::SshError& e) {
      EXPECT_NE(std::string(e.what()).find("退出状态 1"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(MarkerMade()) << "a value ran a command";
}

// Where a placeholder stands decides how its value goes in; the script means what it meant.
TEST_F(ScriptParams, ValuesKeepTheQuotingTheScriptGivesThem) {
  struct Case {
    const char* what;
    std::string script;
    boost::json::object params;
    std::string want;
    bool bashOnly = false;  // syntax dash does not have
  };
  const std::vector<Case> cases = {
      {"inside double quotes", R"(printf '[%s]\n' "dir={{.v}} end")", {{"v", "a  b *"}}, "[dir=a  b * end]\n"},
      {"inside single quotes", R"(printf '[%s]\n' 'x {{.v}} y')", {{"v", "a  b *"}}, "[x a  b * y]\n"},
      {"quoted twice in one word", R"(printf '[%s]\n' "{{.v}}"'{{.v}}'{{.v}})", {{"v", "a b"}}, "[a ba ba b]\n"},
      {"two values side by side", R"(printf '[%s]\n' {{.a}}{{.b}})", {{"a", "x y"}, {"b", " z"}}, "[x y z]\n"},
      {"after a backslash", R"(printf '[%s]\n' \{{.v}})", {{"v", "a b"}}, "[a b]\n"},
      {"after a backslash in double quotes", R"(printf '[%s]\n' "\{{.v}}")", {{"v", "a b"}}, "[a b]\n"},
      {"in $( ) inside double quotes", R"x(printf '[%s]\n' "$(printf '%s' {{.v}})")x", {{"v", "a  b"}}, "[a  b]\n"},
      {"in single quotes inside $( )", R"x(printf '[%s]\n' "$(printf '%s' '<{{.v}}>')")x", {{"v", "a b"}}, "[<a b>]\n"},
      {"in backquotes", "printf '[%s]\\n' \"`printf '%s' {{.v}}`\"", {{"v", "a  b"}}, "[a  b]\n"},
      {"in a comment", "printf 'ok\\n' # {{.v}} it's", {{"v", "a b"}}, "ok\n"},
      {"an apostrophe in a comment", "# it's {{.v}}\nprintf '[%s]\\n' {{.v}}", {{"v", "a b"}}, "[a b]\n"},
      {"a number in $(( ))", "echo $(( {{.n}} * 2 ))", {{"n", 21}}, "42\n"},
      {"numbers and booleans", R"(printf '[%s]\n' {{.n}} {{.t}})", {{"n", 1000000}, {"t", true}}, "[1e+06]\n[true]\n"},
      {"here-document", "cat <<EOF\nline {{.v}} it's\nEOF\nprintf 'after\\n'", {{"v", "a  b"}},
       "line a  b it's\nafter\n"},
      {"here-document with a quoted delimiter", "cat <<'EOF'\n{{.v}} $HOME\nEOF", {{"v", "a b"}}, "a b $HOME\n"},
      {"here-document with tabs stripped", "cat <<-EOF\n\t{{.v}}\n\tEOF\nprintf 'after\\n'", {{"v", "a"}},
       "a\nafter\n"},
      {"two here-documents of one line", "cat <<A; cat <<B\n{{.v}} 1\nA\n{{.v}} 2\nB\nprintf '[%s]\\n' {{.v}}",
       {{"v", "a  b"}}, "a  b 1\na  b 2\n[a  b]\n"},
      {"a value as the delimiter", "cat <<{{.d}}\n$HOME\nEND\nprintf 'after\\n'", {{"d", "END"}}, "$HOME\nafter\n"},
      {"a here-string", "cat <<< {{.v}}", {{"v", "a  b"}}, "a  b\n", true},
      {"a shift in $(( )) is no here-document", "echo $(( 1 << 2 ))\nprintf '[%s]\\n' {{.v}}", {{"v", "a b"}},
       "4\n[a b]\n"},
      {"nor one in (( ))", "(( x = 1 << 3 )); echo $x\nprintf '[%s]\\n' {{.v}}", {{"v", "a b"}}, "8\n[a b]\n",
       true},
      {"bash's $'…'", R"(printf '[%s]\n' $'x\t{{.v}}')", {{"v", "a b"}}, "[x\ta b]\n", true},
      {"the whole data", R"(printf '[%s]\n' {{.}})", {{"b", "2"}, {"a", "x y"}}, "[map[a:x y b:2]]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string command = FillScriptParams(c.script, Params(c.params));
    SCOPED_TRACE(command);
    EXPECT_EQ(cli_->Run(command), c.want);
    if (!c.bashOnly) {
      EXPECT_EQ(cli_->Run("sh -c " + shell::Quote(command)), c.want);
    }
  }
  // Outside a number, $(( )) refuses the quoted text instead of evaluating it.
  EXPECT_THROW(cli_->Run(FillScriptParams("echo $(( {{.n}} ))", Params({{"n", "HOME"}}))), ssh::SshError);
}

TEST(ScriptParamRules, MissingValuesAndOptionsAreRefused) {
  struct Case {
    std::string script, params, msg;
  };
  const std::vector<Case> cases = {
      {"find {{.dir}} -maxdepth 0", "{}", "缺少参数: dir"},
      {"echo {{.a}} {{.b}}", R"({"a":"x"})", "缺少参数: b"},
      {"echo {{.a.b}}", R"({"a":{"c":1}})", "缺少参数: a.b"},
      {"ls {{.dir}}", R"({"dir":"-la"})", "params错误: 参数不能以 - 开头"},
      {"ls {{.n}}", R"({"n":-1})", "params错误: 参数不能以 - 开头"},
      {"ls x{{.dir}}", R"({"dir":"-la"})", "params错误: 参数不能以 - 开头"},  // decided by the value alone
      {"ls {{.dir}}", R"({"dir":"a;b"})",
       "params错误: 参数不能含有 shell 特殊字符 ; & | $ ` < > ( ) \\ \" ' # 或控制字符"},
      {"ls {{.dir}}", R"({"dir":"a\nb"})",
       "params错误: 参数不能含有 shell 特殊字符 ; & | $ ` < > ( ) \\ \" ' # 或控制字符"},
      {"cat <<EOF\n{{.v}}\nrm -rf /tmp/x\nEOF", R"({"v":"EOF"})", "params错误: 参数不能结束 here-document"},
      {"cat <<-EOF\n\t{{.v}}\nEOF", R"({"v":"EOF"})", "params错误: 参数不能结束 here-document"},
      {"echo x", "[1]", "params错误: 需为 JSON 对象"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.script, c.params), c.msg) << c.script << " " << c.params;
  // A value may end in the delimiter's text, and hold a "-" after its start.
  EXPECT_EQ(Refusal("cat <<EOF\nx{{.v}}\nEOF", R"({"v":"EOF"})"), "");
  EXPECT_EQ(Refusal("echo {{.v}}", R"({"v":"a-b"})"), "");
  // A body ends at its delimiter line whatever its text left open: what follows is a command.
  EXPECT_EQ(FillScriptParams("cat <<EOF\n$(\nEOF\nls {{.v}}", R"({"v":"a b"})"), "cat <<EOF\n$(\nEOF\nls 'a b'");
  EXPECT_EQ(FillScriptParams("cat <<EOF\nit's\nEOF\nls {{.v}}", R"({"v":"a b"})"), "cat <<EOF\nit's\nEOF\nls 'a b'");
  // Without params the script runs as stored, placeholders included.
  EXPECT_EQ(FillScriptParams("echo {{.x}}", ""), "echo {{.x}}");
  EXPECT_EQ(FillScriptParams("echo {{.x}} y", R"({"x":"a b"})"), "echo 'a b' y");
}

}  // namespace
