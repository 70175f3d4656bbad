# Compiler settings shared by every target of the project.
add_library(tessovar_options INTERFACE)
target_compile_options(tessovar_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Beast and Asio coroutine code trips these false positives in g++ 12.
  target_compile_options(tessovar_options INTERFACE
    -Wno-maybe-uninitialized -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow)
  # g++ 12 warns when a designated initialiser leaves members to their defaults, which is the
  # point of named arguments such as `log.write({.operation_id = ..., .ok = true})`.
  target_compile_options(tessovar_options INTERFACE -Wno-missing-field-initializers)
endif()
if(TESSOVAR_WERROR)
  target_compile_options(tessovar_options INTERFACE -Werror)
endif()
target_compile_definitions(tessovar_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW BOOST_URL_NO_LIB)
if(TESSOVAR_SANITIZE)
  target_compile_options(tessovar_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tessovar_options INTERFACE -fsanitize=address,undefined)
endif()

if(TESSOVAR_BUILD_FUZZ)
  target_compile_options(tessovar_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Adds the sources of one folder as a static library named after it.
function(tessovar_library name)
  # Platform files live in posix/ and windows/; only the host's own set is built.
  if(WIN32)
    set(platform_dir windows)
  else()
    set(platform_dir posix)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cc"
    "${CMAKE_CURRENT_SOURCE_DIR}/${platform_dir}/*.cc")
  if(NOT sources)
    set(sources "${PROJECT_BINARY_DIR}/generated/empty_${name}.cc")
    file(WRITE "${sources}" "// ${name} has no sources yet.\n")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC tessovar_options)
endfunction()
