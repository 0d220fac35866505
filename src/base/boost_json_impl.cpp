// Boost.JSON is used header-only, so the same sources build for every target
// without a compiled Boost library. This is its one implementation unit.
#include <boost/json/src.hpp>
