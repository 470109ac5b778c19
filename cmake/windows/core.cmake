# The C++ core built for Windows: the protocol library, the platform-neutral request channel and
# its Windows seam (never posix/). Included by the module's Windows build and by tests/windows.
# Sources are taken from their folders so that a new file there needs no change here.
get_filename_component(KELTO_ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(KELTO_SRC ${KELTO_ROOT}/kelto/src)
set(KELTO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                   -Wno-missing-field-initializers)

# The compiler must not search /usr/include, which holds the build machine's C library: a folder of
# links exposes only Asio and RapidJSON from there.
set(KELTO_HOST_INCLUDE /usr/include CACHE PATH "Where the Asio and RapidJSON headers are")
set(KELTO_HEADER_LINKS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KELTO_HEADER_LINKS})
foreach(header asio.hpp asio rapidjson)
  if(NOT EXISTS ${KELTO_HOST_INCLUDE}/${header})
    message(FATAL_ERROR "${KELTO_HOST_INCLUDE}/${header} is missing (Debian: libasio-dev, rapidjson-dev)")
  endif()
  file(CREATE_LINK ${KELTO_HOST_INCLUDE}/${header} ${KELTO_HEADER_LINKS}/${header} SYMBOLIC)
endforeach()

file(GLOB KELTO_CORE_SOURCES CONFIGURE_DEPENDS
  ${KELTO_SRC}/protocol/*.cc
  ${KELTO_SRC}/client/*.cc
  ${KELTO_SRC}/client/windows/*.cc
)
list(FILTER KELTO_CORE_SOURCES EXCLUDE REGEX "_test\\.cc$")
add_library(kelto_core_windows STATIC ${KELTO_CORE_SOURCES})
target_include_directories(kelto_core_windows PUBLIC ${KELTO_SRC})
target_include_directories(kelto_core_windows SYSTEM PUBLIC ${KELTO_HEADER_LINKS})
target_compile_definitions(kelto_core_windows PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_compile_options(kelto_core_windows PRIVATE ${KELTO_WARNINGS})
target_link_libraries(kelto_core_windows PUBLIC ws2_32 mswsock)
