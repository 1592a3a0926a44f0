// The compiled part of Boost.JSON, built once for the whole project.
#include <boost/json/src.hpp>
