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

# A static library that scripts/windows-deps.sh built for MinGW, as an
# imported target; its prefix is the cache variable prefix_variable.
function(kvd_mingw_library target prefix_variable archive name)
  set(${prefix_variable} "" CACHE PATH "${name} built for MinGW (scripts/windows-deps.sh)")
  set(prefix "${${prefix_variable}}")
  if(prefix STREQUAL "" OR NOT EXISTS ${prefix}/lib/${archive})
    message(FATAL_ERROR "${prefix_variable} must name ${name} built for MinGW; "
                        "bash scripts/windows builds it from Debian's source package")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${prefix}/lib/${archive})
  target_include_directories(${target} SYSTEM INTERFACE ${prefix}/include)
endfunction()
kvd_mingw_library(kvd_sodium KVD_SODIUM_PREFIX libsodium.a libsodium)
target_compile_definitions(kvd_sodium INTERFACE SODIUM_STATIC)
kvd_mingw_library(kvd_qrencode KVD_QRENCODE_PREFIX libqrencode.a libqrencode)

# Every Windows API this program uses exists on Windows 10.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                        NOMINMAX)
