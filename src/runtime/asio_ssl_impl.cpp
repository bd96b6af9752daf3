// The one translation unit that compiles Asio's TLS layer (separate compilation), apart from
// the rest of Asio so that only the programs that dial over TLS pay for OpenSSL's headers here.
#include <boost/asio/ssl/impl/src.hpp>
