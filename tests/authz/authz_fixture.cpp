/*
 * Hooks the shared console's shutdown into GoogleTest's global teardown.
 */
#include "authz/authz_fixture.hpp"

namespace {

class StopConsole : public ::testing::Environment {
 public:
  void TearDown() override { authz::AuthzTest::Stop(); }
};

// GoogleTest owns and deletes this object.
[[maybe_unused]] const ::testing::Environment* const kStop = ::testing::AddGlobalTestEnvironment(new StopConsole);

}  // namespace
