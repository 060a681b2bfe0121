#!/usr/bin/env bash
# The installed SDK as an application developer meets it: install the build
# into a temporary prefix, check the library's dynamic symbols against the
# public headers, compile the C header as strict C11 and C99, build the
# examples from that prefix only (find_package and pkg-config, no source-tree
# include path), and run `follow` and `geofence` against a private daemon
# started from the prefix.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CC CXX [EXTRA_FLAGS]
# The examples are built with the build's compilers; EXTRA_FLAGS (the
# sanitizer options of a sanitized build) go to their compile and link lines.
set -euo pipefail
build=$1 source=$2 cc=$3 cxx=$4 extra=${5:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/terrapos-install-XXXXXX")
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Installed into one place and used from another: nothing may depend on the
# prefix it was installed into.
cmake --install "$build" --prefix "$work/staged" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
prefix=$work/prefix
mv "$work/staged" "$prefix"

lib=$(find "$prefix" -name 'libterrapos.so.*.*' -type f | head -n 1)
[ -n "$lib" ] || fail "no versioned libterrapos.so installed"
libdir=$(dirname "$lib")
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libterrapos.so.0 ] || fail "SONAME is '$soname'"
[ -x "$prefix/sbin/terraposd" ] && [ -x "$prefix/bin/terrapos" ] || fail "daemon or tool not installed"
for f in include/terrapos/terrapos.h include/terrapos/Terrapos.h share/terrapos/SimulationScenarios/Walk.plist \
         share/man/man1/terrapos.1 share/man/man8/terraposd.8 share/man/man5/terraposd.conf.5 \
         share/bash-completion/completions/terrapos; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
if grep -rIl -- "$build" "$prefix" >/dev/null 2>&1 || grep -rl -- "$build/" "$prefix" >/dev/null 2>&1; then
  fail "installed files name the build directory: $(grep -rl -- "$build" "$prefix" | head -n 3 | tr '\n' ' ')"
fi

# ---- Dynamic symbols: each must be a name the installed headers export ----
{
  grep -rhoE '(class|struct) TP_EXPORT [A-Za-z_][A-Za-z0-9_]*' "$prefix/include/terrapos" | awk '{print $3}'
  grep -rhE '^ *TP_EXPORT ' "$prefix/include/terrapos" | sed -E 's/ *\/[*\/].*$//' |
    sed -E -e 's/^([^(]*[^A-Za-z0-9_(])?([A-Za-z_][A-Za-z0-9_]*) *\(.*/\2/' \
           -e 's/^.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*) *(\[[^]]*\])? *;$/\1/'
} | grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | sort -u >"$work/public"
[ "$(wc -l <"$work/public")" -gt 100 ] || fail "found few exported names in the headers"
nm -D --defined-only "$lib" | awk '{print $NF}' | c++filt | sort -u >"$work/symbols"
sed -E -e 's/^(typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for|non-virtual thunk to|virtual thunk to|guard variable for) //' \
       -e 's/@.*$//' "$work/symbols" |
  awk '{ name = $0; sub(/[[(<: ].*$/, "", name); print name "\t" $0 }' >"$work/entities"
awk -F'\t' 'NR == FNR { ok[$1] = 1; next } !($1 in ok) || $2 ~ /ForTesting/ { print $2 }' \
  "$work/public" "$work/entities" | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' >"$work/stray" || true
if [ -s "$work/stray" ]; then
  echo "dynamic symbols that are not public interface ($(wc -l <"$work/stray")):" >&2
  head -n 40 "$work/stray" >&2
  fail "libterrapos.so exports internal symbols"
fi
grep -q '^TPClientCreate$' "$work/symbols" && grep -q '^kTPClientDistanceFilterNone$' "$work/symbols" &&
  grep -q '^TPRunLoopDispatchPending$' "$work/symbols" || fail "C functions or constants are not exported with C names"
# Type information of the public classes, for dynamic casts and catching the
# library's exceptions in applications.
for name in "typeinfo for TPString" "typeinfo for TPLocation" "vtable for TPLocation" \
            "typeinfo for TPInternalInconsistencyException"; do
  grep -qxF "$name" "$work/symbols" || fail "$name is not exported"
done

# ---- The C header is plain C ----
printf '#include <terrapos/terrapos.h>\nint main(void) { return TPLocationCoordinate2DIsValid(TPLocationCoordinate2DMake(0, 0)) ? 0 : 1; }\n' >"$work/header.c"
for std in c11 c99; do
  gcc -std=$std -Wall -Wextra -Werror -pedantic -I"$prefix/include" -c "$work/header.c" -o "$work/header-$std.o" ||
    fail "<terrapos/terrapos.h> does not compile as $std"
done

# ---- The examples, from the prefix only ----
export PKG_CONFIG_PATH=$libdir/pkgconfig
cmake -S "$source/Examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$extra" -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" \
  >"$work/examples.log" 2>&1 || { cat "$work/examples.log"; fail "examples do not configure"; }
cmake --build "$work/examples" >>"$work/examples.log" 2>&1 || { cat "$work/examples.log"; fail "examples do not build"; }
if grep -rq -- "-I$source" "$work/examples/build.ninja"; then fail "examples use the source tree's headers"; fi
# The library finds the installed sample scenarios by default.
"$cxx" -std=c++20 $extra "$source/Tests/Install/scenarios.cpp" -o "$work/scenarios" $(pkg-config --cflags --libs terrapos) \
  -Wl,-rpath,"$libdir" || fail "a C++ program does not build with pkg-config"
(unset TERRAPOS_DATA_DIR TERRAPOS_SCENARIO_ROOT; "$work/scenarios") | sort >"$work/scenarios.out"
[ "$(tr '\n' ' ' <"$work/scenarios.out")" = "Drive Walk " ] || { cat "$work/scenarios.out"; fail "installed scenarios not found"; }

# ---- Run them against a private daemon from the prefix ----
run=$work/run
mkdir -p "$run"
export TERRAPOS_SYSTEM_RUNTIME_DIR=$run/system XDG_RUNTIME_DIR=$run/user
unset TERRAPOS_DATA_DIR TERRAPOS_GAZETTEER TERRAPOS_SCENARIO_ROOT
"$prefix/sbin/terraposd" --foreground --runtime-dir "$run" --state-dir "$run/state" \
  --gpx "$prefix/share/terrapos/tracks/park-loop.gpx" --speed 10 --loop >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 1 150); do
  "$prefix/bin/terrapos" --runtime-dir "$run" ping >/dev/null 2>&1 && break
  sleep 0.2
done
"$prefix/bin/terrapos" --runtime-dir "$run" ping >/dev/null || { cat "$work/daemon.log"; fail "daemon does not answer"; }

timeout 120 "$work/examples/follow" 3 60 >"$work/follow.out" || { cat "$work/follow.out"; fail "follow"; }
[ "$(grep -cE '^48\.[0-9]{6} 16\.[0-9]{6} \+/-[0-9]+ m$' "$work/follow.out")" -eq 3 ] ||
  { cat "$work/follow.out"; fail "follow did not print three fixes on the track"; }

# The region on the track (Daemon/Sources/samples/README.md): entry, then exit.
timeout 150 "$work/examples/geofence" 48.20450 16.38100 150 2 120 >"$work/geofence.out" ||
  { cat "$work/geofence.out"; fail "geofence"; }
[ "$(tr '\n' ' ' <"$work/geofence.out")" = "entered fence exited fence " ] ||
  { cat "$work/geofence.out"; fail "geofence did not report entry then exit"; }

# Offline geocoding from the installed gazetteer, found beside the library.
if [ -e "$prefix/share/terrapos/gazetteer.krt" ]; then
  timeout 60 "$work/examples/geocode" 48.8584 2.2945 >"$work/geocode.out" || { cat "$work/geocode.out"; fail "geocode reverse"; }
  grep -q 'Paris, France$' "$work/geocode.out" || { cat "$work/geocode.out"; fail "geocode reverse output"; }
  timeout 60 "$work/examples/geocode" Vienna >"$work/geocode.out" || fail "geocode forward"
  grep -q '^48\.2[0-9]* 16\.3[0-9]* Vienna, Austria$' "$work/geocode.out" || { cat "$work/geocode.out"; fail "geocode forward output"; }
fi

if [ -x "$work/examples/glib-follow" ]; then
  timeout 120 "$work/examples/glib-follow" 2 >"$work/glib.out" || { cat "$work/glib.out"; fail "glib-follow"; }
  [ "$(grep -c ' +/-' "$work/glib.out")" -eq 2 ] || { cat "$work/glib.out"; fail "glib-follow output"; }
fi
echo "install, symbols, C header, examples: ok"
