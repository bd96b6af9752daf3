// The one translation unit that compiles Asio (separate compilation): every other file
// includes its headers without the implementation.
#include <boost/asio/impl/src.hpp>
