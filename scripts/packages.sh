# The Debian 12 packages of the build and the tests, in one list for the native and the ARM cross
# set-up (sourced by install-deps.sh and install-cross-deps.sh), so a library added for the
# programs reaches the cross builds as well.

# Libraries the programs and the tests link ("Multi-Arch: same" -dev packages). The native set-up
# installs them for the host; the cross set-up installs each for armhf and arm64 too.
MPS_TARGET_LIBS=(
  libssl-dev zlib1g-dev libfmt-dev libspdlog-dev
  libgtest-dev libgmock-dev
  libcpp-httplib-dev libmnl-dev libarchive-dev
  libgrpc++-dev libprotobuf-dev libboost1.81-dev
  liblwip-dev
)

# Libraries the cross builds cannot install beside the host's copy (yaml-cpp has no multiarch
# form) or need only for one benchmark (Google Benchmark): installed for the host here,
# unpacked per target architecture by cross-build.sh (CROSS_UNPACKED there).
MPS_UNPACKED_LIBS=(libyaml-cpp-dev libbenchmark-dev)

# Architecture-independent headers, build tools and the programs the tests and scripts run.
MPS_HOST_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  libasio-dev nlohmann-json3-dev libcli11-dev
  protobuf-compiler-grpc protobuf-compiler
  afl++
  openssl iproute2 ethtool iptables procps
  iputils-ping curl socat python3 gnuplot-nox
  wireguard-tools wireguard-go
)

# The cross set-up's own tools.
MPS_CROSS_TOOLS=(crossbuild-essential-armhf crossbuild-essential-arm64 qemu-user-static)
MPS_CROSS_ARCHES=(armhf arm64)
