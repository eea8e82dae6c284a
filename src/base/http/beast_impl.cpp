// The compiled parts of Asio, Asio SSL and Beast (built with *_SEPARATE_COMPILATION), once for
// the whole program.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
