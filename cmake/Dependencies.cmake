# Every third-party dependency is found here once, as an imported target, so
# that the subsystem targets only name what they link.

pkg_check_modules(GLOG REQUIRED IMPORTED_TARGET libglog)
find_library(GFLAGS_LIB gflags REQUIRED)
find_path(GFLAGS_INCLUDE gflags/gflags.h REQUIRED)
add_library(vorda_gflags INTERFACE)
target_link_libraries(vorda_gflags INTERFACE ${GFLAGS_LIB})
target_include_directories(vorda_gflags INTERFACE ${GFLAGS_INCLUDE})

add_library(vorda_glog INTERFACE)
target_link_libraries(vorda_glog INTERFACE PkgConfig::GLOG vorda_gflags)

find_package(Boost REQUIRED)
find_package(nlohmann_json REQUIRED)

pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
add_library(vorda_zmq INTERFACE)
target_link_libraries(vorda_zmq INTERFACE PkgConfig::ZMQ)

# Generated message classes of the service's schemas (protobuf_generate).
find_package(Protobuf REQUIRED)

pkg_check_modules(NANOMSG REQUIRED IMPORTED_TARGET nanomsg)
add_library(vorda_nanomsg INTERFACE)
target_link_libraries(vorda_nanomsg INTERFACE PkgConfig::NANOMSG)

# libjpeg-turbo: the frame dumps.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
add_library(vorda_turbojpeg INTERFACE)
target_link_libraries(vorda_turbojpeg INTERFACE PkgConfig::TURBOJPEG)
