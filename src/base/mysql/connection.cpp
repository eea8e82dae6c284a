#include "base/mysql/connection.hpp"

#include <errmsg.h>
#include <poll.h>

#include <mutex>

#include "base/mysql/pool.hpp"

namespace base::mysql {

// The library is set up once per process, and a failed attempt throws and is tried again by the
// next caller. The guard covers only the calling thread and ends its library state when that
// thread exits.
void EnsureThreadInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) throw Error(0, "mysql: could not initialise the client library");
  });
  struct ThreadGuard {
    ThreadGuard() { mysql_thread_init(); }
    ~ThreadGuard() { mysql_thread_end(); }
  };
  thread_local ThreadGuard guard;
  (void)guard;
}

// A duplicate key (1062) or one of our own errors (0) keeps the session; 2013, a client library
// code, does not. ConnectionLost catches server codes below that range, such as 1053.
bool KeepsSession(const Error& e) { return !e.ConnectionLost() && e.Code() < CR_MIN_ERROR; }

namespace {

// Rounds up, because the driver takes whole seconds: 1500 ms becomes 2, and 1 ms becomes 1 rather
// than 0.
unsigned int Seconds(std::chrono::milliseconds ms) { return static_cast<unsigned int>((ms.count() + 999) / 1000); }

}  // namespace

Connection::Connection(const Options& o) : opts_(o) {
  EnsureThreadInit();
  m_.reset(mysql_init(nullptr));
  if (!m_) throw Error(CR_OUT_OF_MEMORY, "mysql: out of memory");
  MYSQL* m = m_.get();
  unsigned int off = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &off);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  my_bool truncation = 1;
  mysql_options(m, MYSQL_REPORT_DATA_TRUNCATION, &truncation);
  if (o.unixSocket.empty()) {
    unsigned int proto = MYSQL_PROTOCOL_TCP;  // "localhost" means TCP here, as the setting reads
    mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  }
  if (o.connectTimeout.count() > 0) {
    unsigned int s = Seconds(o.connectTimeout);
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (o.readTimeout.count() > 0) {
    unsigned int s = Seconds(o.readTimeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (o.writeTimeout.count() > 0) {
    unsigned int s = Seconds(o.writeTimeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  unsigned long flags = CLIENT_MULTI_RESULTS;  // CALL answers with several results; never multi statements
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                          o.database.empty() ? nullptr : o.database.c_str(), o.port,
                          o.unixSocket.empty() ? nullptr : o.unixSocket.c_str(), flags))
    throw Error(mysql_errno(m), mysql_error(m), mysql_sqlstate(m));  // the handle closes with *this
  // LOAD DATA LOCAL must stay off even if a server asks for it.
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &off);
  if (!ApplySession()) {
    const unsigned code = mysql_errno(m);
    throw Error(code, "mysql.session " + failedSetting_ + ": " + mysql_error(m), mysql_sqlstate(m));
  }
  created_ = Clock::now();
}

namespace {

// A number goes as a number (a quoted '123' is refused by integer variables); anything else as a
// quoted string, which the server reads for enum, set, boolean and text variables alike.
bool IsNumber(std::string_view v) {
  std::size_t i = 0, digits = 0;
  if (i < v.size() && v[i] == '-') ++i;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) ++digits;
  if (i < v.size() && v[i] == '.') {
    std::size_t frac = 0;
    for (++i; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) ++frac;
    if (frac == 0) return false;
  }
  return digits > 0 && i == v.size();
}

}  // namespace

bool Connection::ApplySession() {
  MYSQL* m = m_.get();
  for (const auto& [name, value] : opts_.session) {
    // The name was checked as a plain identifier (Options::ApplySession); the value is data.
    std::string sql = "SET SESSION " + name + " = ";
    if (IsNumber(value)) {
      sql += value;
    } else {
      std::string quoted(value.size() * 2 + 1, '\0');
      quoted.resize(mysql_real_escape_string(m, quoted.data(), value.data(), value.size()));
      sql += "'" + quoted + "'";
    }
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
      failedSetting_ = name;
      return false;
    }
  }
  return true;
}

void Connection::Ping() {
  // Otherwise a failed ping would be taken for a statement the server may have run.
  sent_ = false;
  if (mysql_ping(m_.get()) != 0) Fail();
}

// A reset keeps the current database, so a USE on the lease would outlive it: select ours again.
bool Connection::Reset() {
  DropStatements();  // the reset ends them on the server
  if (mysql_reset_connection(m_.get()) != 0) return false;
  if (!opts_.database.empty() && mysql_select_db(m_.get(), opts_.database.c_str()) != 0) return false;
  return ApplySession();  // the reset cleared the session variables too
}

// Ask only between statements: an answer still due also makes the socket readable.
bool Connection::LooksAlive() const {
  my_socket fd = mysql_get_socket(m_.get());
  if (fd < 0) return false;
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  if (r < 0) return false;
  return r == 0;
}

void Connection::MarkSent() {
  sent_ = true;
  sentAt_ = Clock::now();
}

bool Connection::WaitedOutReadTimeout() const {
  if (!sent_ || opts_.readTimeout.count() <= 0) return false;
  // Uses the rounded limit the driver was given: with 1500 ms, a failure counts from 1.9 s on.
  auto limit = std::chrono::seconds(Seconds(opts_.readTimeout));
  return Clock::now() - sentAt_ >= limit - std::chrono::milliseconds(100);
}

void Connection::Fail() { Raise(Error(mysql_errno(m_.get()), mysql_error(m_.get()), mysql_sqlstate(m_.get()))); }

void Connection::Fail(MYSQL_STMT* st) {
  Raise(Error(mysql_stmt_errno(st), mysql_stmt_error(st), mysql_stmt_sqlstate(st)));
}

void Connection::Raise(Error e) {
  if (!KeepsSession(e)) broken_ = true;
  throw e;
}

}  // namespace base::mysql
