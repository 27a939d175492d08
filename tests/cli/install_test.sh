#!/usr/bin/env bash
# The product installs: cmake --install into a temporary prefix, check what
# landed there, build examples/register_and_query.c against the installed
# copy once with pkg-config and once with find_package(kivolib), and run
# both (and the installed kivo and kivo-device) against each other.
source "$(dirname "$0")/harness.sh"
: "${KIVO_BUILD_DIR:?KIVO_BUILD_DIR must name the build directory}"
: "${KIVO_SOURCE_DIR:?KIVO_SOURCE_DIR must name the source directory}"
CMAKE=${CMAKE_COMMAND:-cmake}
CC=${CC:-cc}
prefix=$WORK/prefix
example=$KIVO_SOURCE_DIR/examples/register_and_query.c

if "$CMAKE" --install "$KIVO_BUILD_DIR" --prefix "$prefix" >"$WORK/install.log" 2>&1; then
  pass "cmake --install into a temporary prefix"
else
  cat "$WORK/install.log"
  fail "cmake --install into a temporary prefix"
  finish
  exit 1
fi

pc=$(find "$prefix" -name kivolib.pc | head -1)
libdir=$(dirname "$(dirname "$pc")")
for f in "$libdir/libkivolib.so" "$libdir/libkivolib.so.2" "$libdir/libkivolib-soapenv.so.2" \
  "$prefix/include/kivolib.h" "$prefix/bin/kivo" "$prefix/bin/kivo-device" "$pc" \
  "$libdir/cmake/kivolib/kivolibConfig.cmake" "$libdir/cmake/kivolib/kivolibConfigVersion.cmake" \
  "$prefix/share/man/man1/kivo.1" "$prefix/share/man/man1/kivo-device.1" \
  "$prefix/share/bash-completion/completions/kivo" "$prefix/lib/systemd/system/kivo-device.service"; do
  if [ -e "$f" ]; then pass "installed ${f#"$prefix"/}"; else fail "installed ${f#"$prefix"/}"; fi
done
if [ -L "$libdir/libkivolib.so" ] && [ "$(readlink "$libdir/libkivolib.so")" = libkivolib.so.2 ]; then
  pass "the development link points to the SONAME"
else
  fail "the development link points to the SONAME"
fi

# The installed programs use the installed libraries.
KIVO=$prefix/bin/kivo
KIVO_DEVICE=$prefix/bin/kivo-device
for program in "$KIVO" "$KIVO_DEVICE"; do
  if ldd "$program" | grep -q "libkivolib-soapenv.so.2 => $prefix/bin/../"; then pass "$(basename "$program") finds the installed libraries"
  else fail "$(basename "$program") finds the installed libraries ($(ldd "$program" | grep kivo))"; fi
done
start_device
run_kivo --json df
expect_rc 0 "the installed kivo talks to the installed kivo-device"
# The TOML reader is a module of kivo's, loaded from the library folder.
printf '[devices.installed-lab]\nurl = "http://127.0.0.1:1/StorageService"\n' >"$WORK/devices.toml"
chmod 600 "$WORK/devices.toml"
run_kivo --config "$WORK/devices.toml" devices
expect_rc 0 "the installed kivo reads a configuration"
expect_stdout "installed-lab" "the installed kivo lists the configured device"
if [ "$("$KIVO_DEVICE" --version)" = "$("$KIVO" --version | sed 's/^kivo /kivo-device /')" ]; then
  pass "kivo-device --version names the product's version"
else
  fail "kivo-device --version names the product's version"
fi

# The unit runs the installed program and waits for its readiness.
unit=$prefix/lib/systemd/system/kivo-device.service
if grep -qx "ExecStart=$prefix/bin/kivo-device .*" "$unit" && grep -qx "Type=notify" "$unit"; then
  pass "the unit starts the installed kivo-device as Type=notify"
else
  fail "the unit starts the installed kivo-device as Type=notify ($(grep -E '^(ExecStart|Type)=' "$unit"))"
fi
if command -v systemd-analyze >/dev/null 2>&1; then
  if systemd-analyze verify --man=no "$unit" >"$WORK/verify.log" 2>&1; then pass "systemd-analyze verifies the unit"; else
    sed 's/^/        /' "$WORK/verify.log"
    fail "systemd-analyze verifies the unit"
  fi
fi

# Runs a build of the example against the emulator.
run_example() {
  LAST_COMMAND="register_and_query ($2)"
  "$1" "$KIVO_URL" >"$OUT" 2>"$ERR"
  RC=$?
  expect_rc 0 "the $2 build runs against the emulator"
  expect_stdout "bytes available: [0-9]" "the $2 build reports the free space"
}

# pkg-config.
if PKG_CONFIG_PATH=$libdir/pkgconfig "$CC" "$example" -o "$WORK/rq-pkgconfig" \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs kivolib) \
  -Wl,-rpath,"$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=libdir kivolib)" >"$WORK/cc.log" 2>&1; then
  pass "the example builds with pkg-config"
else
  cat "$WORK/cc.log"
  fail "the example builds with pkg-config"
fi
run_example "$WORK/rq-pkgconfig" pkg-config

# find_package.
mkdir -p "$WORK/consumer"
cat >"$WORK/consumer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(kivolib 2 REQUIRED)
add_executable(register_and_query "$example")
target_link_libraries(register_and_query PRIVATE kivolib::kivolib)
EOF
if "$CMAKE" -S "$WORK/consumer" -B "$WORK/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >"$WORK/consumer.log" 2>&1 &&
  "$CMAKE" --build "$WORK/consumer/build" >>"$WORK/consumer.log" 2>&1; then
  pass "the example builds with find_package(kivolib)"
else
  cat "$WORK/consumer.log"
  fail "the example builds with find_package(kivolib)"
fi
run_example "$WORK/consumer/build/register_and_query" find_package

finish
