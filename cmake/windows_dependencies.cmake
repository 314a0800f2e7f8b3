# The libraries of the Windows build. Header-only ones come from the Debian
# packages through a folder of links, so MinGW never sees the Linux
# machine's /usr/include as a whole; GoogleTest is built from Debian's source;
# libsodium and libqrencode from Debian's source packages
# (scripts/windows-deps.sh).
set(KVD_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KVD_HOST_HEADERS})
foreach(dir boost nlohmann)
  if(NOT EXISTS ${KVD_HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${KVD_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${KVD_HOST_HEADERS})

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE ${KVD_HOST_HEADERS})
# Boost 1.74's Beast uses std::exchange without including <utility> itself,
# which GCC 12's headers no longer bring in on their own.
target_compile_options(Boost::headers INTERFACE -include utility)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

set(KVD_SODIUM_PREFIX "" CACHE PATH "libsodium built for MinGW (scripts/windows-deps.sh)")
if(KVD_SODIUM_PREFIX STREQUAL "" OR NOT EXISTS ${KVD_SODIUM_PREFIX}/lib/libsodium.a)
  message(FATAL_ERROR "KVD_SODIUM_PREFIX must name libsodium built for MinGW; "
                      "bash scripts/windows builds it from Debian's source package")
endif()
add_library(kvd_sodium STATIC IMPORTED GLOBAL)
set_target_properties(kvd_sodium PROPERTIES IMPORTED_LOCATION ${KVD_SODIUM_PREFIX}/lib/libsodium.a)
target_include_directories(kvd_sodium SYSTEM INTERFACE ${KVD_SODIUM_PREFIX}/include)
target_compile_definitions(kvd_sodium INTERFACE SODIUM_STATIC)

set(KVD_QRENCODE_PREFIX "" CACHE PATH "libqrencode built for MinGW (scripts/windows-deps.sh)")
if(KVD_QRENCODE_PREFIX STREQUAL "" OR NOT EXISTS ${KVD_QRENCODE_PREFIX}/lib/libqrencode.a)
  message(FATAL_ERROR "KVD_QRENCODE_PREFIX must name libqrencode built for MinGW; "
                      "bash scripts/windows builds it from Debian's source package")
endif()
add_library(kvd_qrencode STATIC IMPORTED GLOBAL)
set_target_properties(kvd_qrencode PROPERTIES
  IMPORTED_LOCATION ${KVD_QRENCODE_PREFIX}/lib/libqrencode.a)
target_include_directories(kvd_qrencode SYSTEM INTERFACE ${KVD_QRENCODE_PREFIX}/include)

# Every Windows API this program uses exists on Windows 10.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                        NOMINMAX)
