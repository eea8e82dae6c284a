// The web terminal and the machine files wired into the whole console (its parts and route
// tree): a machine registered over HTTP with its password sealed, reached by the terminal and
// the file routes through the registry's clients, its entries gone with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/ssh_fixture.hpp"
#include "support/ws_client.hpp"
#include "support/console_fixture.hpp"

namespace {

using login_test::Answer;
using login_test::ConsoleTest;

struct MachineFileTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_machine_file";
  static void Configure(base::config::Config& c) { login_test::UseKnownHostsCopy(c, "machine_file", "strict"); }
};

class MachineFiles : public ConsoleTest<MachineFileTag> {
 protected:
  void SetUp() override {
    ConsoleTest<MachineFileTag>::SetUp();
    if (IsSkipped()) return;
    QUILLON_REQUIRE_SSH(e);
    env_ = e;
    for (std::uint64_t id = 1; id <= 8; ++id) S().P().machines.Clients().Close(id);
    const auto id = S().AddAccount("ops", "unused");
    token_ = S().SignedIn(id, "ops", {"machine:save", "machine:del", "machine:terminal", "machine:file:list",
                                      "machine:file:read", "machine:file:add", "machine:file:del"});
  }

  std::uint64_t NewMachine() {
    boost::json::object body{{"name", "box"},          {"ip", env_.host},           {"port", env_.port},
                             {"username", env_.user}, {"password", env_.password}};
    Answer a = S().Call("POST", "/api/machines", token_, boost::json::serialize(body));
    EXPECT_EQ(a.Code(), 200) << a.body;
    return std::stoull(S().Sql("SELECT id FROM t_machine WHERE name = 'box'").rows.at(0).at(0).value());
  }

  machine_test::SshEnv env_;
  std::string token_;
};

TEST_F(MachineFiles, TerminalAndFilesReachARegisteredMachine) {
  const std::uint64_t machine = NewMachine();
  const std::string m = std::to_string(machine);
  // The stored password is sealed: the clients open it themselves.
  EXPECT_NE(S().Sql("SELECT password FROM t_machine WHERE id = ?", {machine}).rows.at(0).at(0), env_.password);

  term_test::WsClient ws(S().Port(), "/api/machines/" + m + "/terminal", 0, "Authorization: " + token_ + "\r\n");
  ASSERT_EQ(ws.status, 101);
  const std::string dir = "/tmp/quillon-mf-" + std::to_string(::getpid());
  ws.Cmd("mkdir -p " + dir + "/sub && printf wired > " + dir + "/f.txt && echo MADE-$((2*21))\n");
  ASSERT_TRUE(ws.WaitFor("MADE-42")) << ws.screen;

  Answer saved = S().Call("POST", "/api/machines/" + m + "/files", token_,
                          boost::json::serialize(boost::json::object{
                              {"Name", "tmp"}, {"MachineId", machine}, {"Type", 1}, {"Path", dir}}));
  ASSERT_EQ(saved.Code(), 200) << saved.body;
  const std::string fileId = S().Sql("SELECT id FROM t_machine_file").rows.at(0).at(0).value();
  Answer list = S().Call("GET", "/api/machines/" + m + "/files", token_);
  EXPECT_EQ(list.Data().at("total").as_int64(), 1);
  Answer dirList = S().Call("GET", "/api/machines/" + m + "/files/" + fileId + "/read-dir?path=" + dir, token_);
  ASSERT_EQ(dirList.Code(), 200) << dirList.body;
  EXPECT_EQ(dirList.Data().as_array().size(), 2u);
  Answer read = S().Call("GET", "/api/machines/" + m + "/files/" + fileId + "/read?path=" + dir + "/f.txt", token_);
  EXPECT_EQ(read.Data().as_string(), "wired");
  // Without the code the write route refuses, as its table says.
  Answer write = S().Call("POST", "/api/machines/" + m + "/files/" + fileId + "/write", token_,
                          R"({"Content":"x","Id":1,"Path":")" + dir + R"(/f.txt"})");
  EXPECT_EQ(write.Code(), 501);

  ws.Cmd("rm -rf " + dir + "; echo CLEAN-$((3*3))\n");
  ASSERT_TRUE(ws.WaitFor("CLEAN-9")) << ws.screen;
  // Deleting the machine ends its sessions and takes its entries with it.
  Answer del = S().Call("DELETE", "/api/machines/delete/" + m, token_);
  EXPECT_EQ(del.Code(), 200) << del.body;
  EXPECT_EQ(ws.WaitClose(), 1000);
  EXPECT_TRUE(S().Sql("SELECT id FROM t_machine_file").rows.empty());
  EXPECT_EQ(S().P().machineFiles.Terminals().Count(), 0u);
}

}  // namespace
