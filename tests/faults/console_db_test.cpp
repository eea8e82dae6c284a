// The console's own MariaDB restarted while clients read guarded pages and save roles: requests
// in flight may fail, but each with a clear error; none answers wrongly, no reported save is
// lost, and the requests after the restart succeed.
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <set>

#include "faults/fault_fixture.hpp"

namespace fault_test {
namespace {

struct Tally {
  std::mutex mu;
  int sent = 0, ok = 0, clearErrors = 0, wrong = 0, noAnswer = 0;
  std::vector<std::string> saved;  // role codes whose save answered success
  std::vector<std::string> problems;
  std::set<std::string> messages;  // of the clear errors
  std::chrono::steady_clock::time_point lastFailure{};
};

TEST(ConsoleDbRestart, InFlightRequestsFailClearlyAndTheNextOnesSucceed) {
  std::string why;
  ConsoleDb* db = ConsoleDb::Get(why);
  if (!db) GTEST_SKIP() << why;
  Console c(*db);
  Tally t;
  Workers clients;
  for (int k = 0; k < 6; ++k) {
    clients.threads.emplace_back([&, k] {
      for (int i = 0; !clients.stop; ++i) {
        const bool save = (i + k) % 2 == 1;
        const std::string code = "fault-" + std::to_string(k) + "-" + std::to_string(i);
        Answer a;
        try {
          if (save) {
            a = c.Call("POST", "/api/sys/roles", c.Token(),
                       boost::json::serialize(boost::json::object{{"name", code}, {"code", code}, {"status", 1}}));
          } else {
            a = c.Call("GET", i % 4 == 0 ? "/api/sys/accounts?pageNum=1&pageSize=5" : "/api/sys/roles?pageNum=1&pageSize=5");
          }
        } catch (const std::exception& e) {
          std::lock_guard g(t.mu);
          ++t.sent;
          ++t.noAnswer;
          t.problems.push_back(e.what());
          continue;
        }
        std::lock_guard g(t.mu);
        ++t.sent;
        if (a.status != 200) {
          ++t.wrong;
          t.problems.push_back("HTTP " + std::to_string(a.status) + ": " + a.body);
        } else if (a.Code() == 200) {
          // The seed holds the administrator role and the administrator: an empty page is wrong.
          bool right = save || (a.Data().is_object() && a.Data().at("total").to_number<std::int64_t>() >= 1 &&
                                !a.Data().at("list").as_array().empty());
          if (right) {
            ++t.ok;
            if (save) t.saved.push_back(code);
          } else {
            ++t.wrong;
            t.problems.push_back("wrong answer: " + a.body);
          }
        } else if (a.Code() > 0 && !a.Msg().empty()) {
          ++t.clearErrors;
          t.messages.insert(std::to_string(a.Code()) + " " + a.Msg());
          t.lastFailure = std::chrono::steady_clock::now();
        } else {
          ++t.wrong;
          t.problems.push_back("unclear failure: " + a.body);
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);
  std::string log;
  ASSERT_EQ(db->Server().Stop(&log), 0) << log;
  std::this_thread::sleep_for(1500ms);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(db->Restart(&log), 0) << log;
  std::cout << "[ figures  ] console database down for "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count() + 1500
            << " ms\n";
  const auto restarted = std::chrono::steady_clock::now();
  int okBefore = 0;
  {
    std::lock_guard g(t.mu);
    okBefore = t.ok;
  }
  // Load goes on for a while after the restart: the failures must stop.
  std::this_thread::sleep_for(4s);
  clients.Join();

  std::cout << "[ figures  ] requests " << t.sent << ", succeeded " << t.ok << ", clear errors " << t.clearErrors
            << ", wrong " << t.wrong << ", no answer " << t.noAnswer << ", saves reported " << t.saved.size()
            << ", faults: 1 restart (1.5 s down)\n";
  for (const auto& m : t.messages) std::cout << "[ figures  ] error seen: " << m << "\n";
  EXPECT_EQ(t.wrong, 0) << (t.problems.empty() ? "" : t.problems.front());
  EXPECT_EQ(t.noAnswer, 0) << (t.problems.empty() ? "" : t.problems.front());
  EXPECT_GT(t.clearErrors, 0) << "the restart was not noticed: no request failed";
  EXPECT_GT(t.ok, okBefore) << "nothing succeeded after the restart";
  EXPECT_LT(t.lastFailure - restarted, 3s) << "requests still failed more than 3 s after the restart";

  // Every save reported as done is in the database.
  std::set<std::string> stored;
  for (const auto& row : db->Sql("SELECT code FROM t_sys_role WHERE code LIKE 'fault-%'").rows) stored.insert(*row.at(0));
  int lost = 0;
  for (auto code : t.saved) {
    for (char& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));  // codes are kept upper-case
    if (!stored.count(code)) ++lost;
  }
  EXPECT_EQ(lost, 0) << "saves reported done but not stored";
  // And the next requests on the same console succeed.
  EXPECT_EQ(c.Call("GET", "/api/sys/roles?pageNum=1&pageSize=5").Code(), 200);
  db->Sql("DELETE FROM t_sys_role WHERE code LIKE 'fault-%'");
}

}  // namespace
}  // namespace fault_test
