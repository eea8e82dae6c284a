#include "base/mysql/pool.hpp"

namespace base::mysql {
// Implementation follows.
}  // namespace base::mysql
