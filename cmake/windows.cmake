# Settings of the Windows build: one statically linked executable that needs
# no DLL beyond those of Windows, built from the same sources.

# Only header-only parts of Boost are used. The cross compiler sees just the
# boost folder of the host's headers, through a folder of its own, never the
# host's whole include folder.
set(PW_BOOST_ROOT "/usr/include/boost" CACHE PATH "The host's Boost 1.81 headers")
set(pw_boost_include ${PROJECT_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${pw_boost_include})
file(CREATE_LINK ${PW_BOOST_ROOT} ${pw_boost_include}/boost SYMBOLIC)
add_library(pw_boost_headers INTERFACE)
target_include_directories(pw_boost_headers SYSTEM INTERFACE ${pw_boost_include})
add_library(Boost::headers ALIAS pw_boost_headers)

# Unicode Windows API, Windows 7 and later; Asio wants the target version.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
# Boost gives the texts of system errors in UTF-8, not the ANSI code page.
add_compile_definitions(BOOST_SYSTEM_USE_UTF8)
add_link_options(-static -static-libgcc -static-libstdc++)
# The stack of the main thread and of every thread started without a size:
# 8 MiB, as on Linux, so that deeply nested documents (the readers allow
# 10,000 levels) are read the same on both.
add_link_options(-Wl,--stack,8388608)

# Tests run under Wine in a prefix of this build's own (made on first use,
# which takes some seconds), with Wine's diagnostics off. Start its server and
# background processes first, with their output going nowhere (scripts/test
# does): else the first test program starts them and they hold its output
# pipe open, so that ctest waits for it until the timeout.
set(PW_WINEPREFIX "${PROJECT_BINARY_DIR}/wineprefix" CACHE PATH "The Wine prefix the tests run in")
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${PW_WINEPREFIX} WINEDEBUG=-all wine)
