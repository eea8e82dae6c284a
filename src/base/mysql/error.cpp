#include "base/mysql/error.hpp"

#include <errmsg.h>

namespace base::mysql {

bool Error::ConnectionLost() const {
  switch (code_) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONN_HOST_ERROR:
    case CR_CONNECTION_ERROR:
    case 1053:  // ER_SERVER_SHUTDOWN: the server is going down under this connection
    case 1927:  // ER_CONNECTION_KILLED
      return true;
    default:
      return false;
  }
}

}  // namespace base::mysql
