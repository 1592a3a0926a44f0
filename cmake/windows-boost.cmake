# Boost for the Windows build: only header-only parts (Asio, Beast, JSON
# through <boost/json/src.hpp>) serve there, taken from the build machine's
# headers. The cross compiler must not search /usr/include itself (its Linux C
# headers would shadow the Windows ones), so a folder holding one link,
# boost -> the host's Boost headers, is all it sees.
find_path(ORVANE_HOST_BOOST_DIR boost/version.hpp PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(_orvane_boost_link ${CMAKE_BINARY_DIR}/host-boost)
file(MAKE_DIRECTORY ${_orvane_boost_link})
file(CREATE_LINK ${ORVANE_HOST_BOOST_DIR}/boost ${_orvane_boost_link}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${_orvane_boost_link})
