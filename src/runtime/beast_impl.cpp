// The one translation unit that compiles Beast (separate compilation), kept apart from
// Asio's so the two build in parallel.
#include <boost/beast/src.hpp>
