# Every third-party dependency is found here once, as an imported target, so
# that the subsystem targets only name what they link.
#
# Where the distribution ships a CMake config package it is used instead of
# pkg-config: pkg_check_modules turns a .pc file's extra Cflags into compile
# options whose place on the command line differs between the first configure
# and later ones, and every changed command line recompiles its object.

# glog's package brings gflags along (non-namespaced `gflags` target).
find_package(glog CONFIG REQUIRED)
find_package(gflags CONFIG REQUIRED)
add_library(vorda_gflags INTERFACE)
target_link_libraries(vorda_gflags INTERFACE gflags)

add_library(vorda_glog INTERFACE)
target_link_libraries(vorda_glog INTERFACE glog::glog vorda_gflags)

find_package(Boost REQUIRED)
find_package(nlohmann_json REQUIRED)

# cppzmq's package defines the `libzmq` target from zmq.h and the library
# alone, without the transitive Cflags of libzmq.pc.
find_package(cppzmq CONFIG REQUIRED)
add_library(vorda_zmq INTERFACE)
target_link_libraries(vorda_zmq INTERFACE cppzmq)

# Generated message classes of the service's schemas (protobuf_generate).
find_package(Protobuf REQUIRED)

# nanomsg ships only a .pc file; it has no Cflags, so its flags are stable.
pkg_check_modules(NANOMSG REQUIRED IMPORTED_TARGET nanomsg)
add_library(vorda_nanomsg INTERFACE)
target_link_libraries(vorda_nanomsg INTERFACE PkgConfig::NANOMSG)

# libjpeg-turbo: the frame dumps.
find_package(libjpeg-turbo CONFIG REQUIRED)
add_library(vorda_turbojpeg INTERFACE)
target_link_libraries(vorda_turbojpeg INTERFACE libjpeg-turbo::turbojpeg)

# zlib: gzip and deflate request bodies of the HTTP server.
find_package(ZLIB REQUIRED)
