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
add_link_options(-static -static-libgcc -static-libstdc++)
