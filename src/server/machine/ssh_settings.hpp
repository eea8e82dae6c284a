#pragma once
// The SSH layer's shared context from the configuration's ssh section.
#include <functional>
#include <memory>
#include <string>

#include "base/config/config.hpp"
#include "server/machine/cli.hpp"

namespace server::machine {

// Known-hosts store and policy, handshake and request time limits from `settings`; `decryptPassword`
// turns stored machine passwords into clear ones (empty: stored text used as it is).
std::shared_ptr<const SshContext> MakeSshContext(const base::config::Ssh& settings,
                                                 std::function<std::string(const std::string&)> decryptPassword = {});

}  // namespace server::machine
