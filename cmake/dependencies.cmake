# Every outside library the project links, found once. Areas link the imported targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(fmt REQUIRED CONFIG)

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# Xapian holds the full-text indexes of sessions and workspace files.
pkg_check_modules(XAPIAN REQUIRED IMPORTED_TARGET xapian-core)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# GIO moves deleted workspace entries to the desktop Trash.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# The gtk backend: GTK 3 windows with WebKitGTK webviews, and Xlib for the summon key's grab.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
# nghttp2 serves HTTP/2 without TLS on the management API.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
# libsodium checks the update packages' signatures; libarchive unpacks them.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# yaml-cpp reads the front matter of skill and command files.
find_package(yaml-cpp REQUIRED CONFIG)

find_library(CCTZ_LIBRARY NAMES cctz REQUIRED)
find_path(CCTZ_INCLUDE_DIR NAMES cctz/time_zone.h REQUIRED)
add_library(quillop_cctz INTERFACE)
target_link_libraries(quillop_cctz INTERFACE ${CCTZ_LIBRARY})
target_include_directories(quillop_cctz SYSTEM INTERFACE ${CCTZ_INCLUDE_DIR})

if(QUILLOP_TESTS)
  find_package(GTest REQUIRED CONFIG)
endif()
if(QUILLOP_BENCH)
  find_package(benchmark REQUIRED CONFIG)
endif()
