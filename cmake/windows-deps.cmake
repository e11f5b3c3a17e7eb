# The Windows build's libraries, cross-built into one prefix by scripts/install-windows-deps
# (libcurl with Schannel, RE2 with abseil, simdjson, nlohmann/json). The toolchain file pins
# the search root, so each package is named by its folder.
set(ZANTRIVOLA_WINDOWS_DEPS "" CACHE PATH "Prefix printed by scripts/install-windows-deps")
if(NOT EXISTS "${ZANTRIVOLA_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "Pass -DZANTRIVOLA_WINDOWS_DEPS=<prefix printed by scripts/install-windows-deps>")
endif()
set(deps ${ZANTRIVOLA_WINDOWS_DEPS})
set(CURL_DIR ${deps}/lib/cmake/CURL)
set(absl_DIR ${deps}/lib/cmake/absl)
set(re2_DIR ${deps}/lib/cmake/re2)
set(simdjson_DIR ${deps}/lib/cmake/simdjson)
set(nlohmann_json_DIR ${deps}/share/cmake/nlohmann_json)
find_package(CURL CONFIG REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(re2 CONFIG REQUIRED)
find_package(simdjson CONFIG REQUIRED)
find_package(nlohmann_json 3.10 CONFIG REQUIRED)

# The modules name their libraries as the Linux build finds them.
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)
add_library(PkgConfig::SIMDJSON INTERFACE IMPORTED)
target_link_libraries(PkgConfig::SIMDJSON INTERFACE simdjson::simdjson)
if(NOT TARGET CURL::libcurl)
  add_library(CURL::libcurl INTERFACE IMPORTED)
  target_link_libraries(CURL::libcurl INTERFACE CURL::libcurl_static)
endif()

# Windows 10 API level, wide-character Win32 calls, no min/max macros to clash with std, and
# MinGW's localtime_r.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
set(ZANTRIVOLA_DESKTOP OFF CACHE BOOL "" FORCE)
