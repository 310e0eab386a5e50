#!/usr/bin/env bash
# Builds the libFuzzer target with clang (ASan + UBSan), replays the committed
# corpus, then fuzzes for FUZZ_SECONDS (default 60) seconds. New inputs go to
# build/fuzz/corpus; crashes to build/fuzz/artifacts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
say() { echo "fuzz: $*"; }
seconds="${FUZZ_SECONDS:-60}"

if ! command -v clang++-14 >/dev/null || [ ! -d /usr/lib/llvm-14/lib/clang ] \
    || ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    say "installing clang-14 and its fuzzer runtime"
    if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
    $sudo apt-get update -qq || { say "apt-get update failed"; exit 1; }
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null \
        || { say "could not install clang-14"; exit 1; }
fi

out=build/fuzz
mkdir -p "$out/corpus" "$out/artifacts"
sources=$(sed -n 's|^ *\(src/[a-z_/]*\.cpp\)$|\1|p' CMakeLists.txt)
includes=$(sed -n 's|^target_include_directories(nimbrel_core PUBLIC \(.*\))$|\1|p' CMakeLists.txt | sed 's|[^ ]*|-I&|g')
say "building $out/fuzz_reader"
# shellcheck disable=SC2086
clang++-14 -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined $includes $sources tests/fuzz/fuzz_reader.cpp \
    $(pkg-config --cflags --libs libpcre2-8) -o "$out/fuzz_reader"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
limits=(-rss_limit_mb=1024 -timeout=10 -max_len=65536 -artifact_prefix="$out/artifacts/")
say "replaying tests/fuzz/corpus ($(ls tests/fuzz/corpus | wc -l) inputs)"
"$out/fuzz_reader" "${limits[@]}" -runs=0 tests/fuzz/corpus
if [ "$seconds" -gt 0 ]; then
    say "fuzzing for ${seconds}s"
    "$out/fuzz_reader" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 "$out/corpus" tests/fuzz/corpus
fi
