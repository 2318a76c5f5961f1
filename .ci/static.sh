#!/usr/bin/env bash
# Static analysis of the library, the demonstration driver and the fleet agent: clang-tidy with
# the checks of .clang-tidy (every finding is an error), clang's
# thread-safety analysis of the lock rules written in tavro.h, and cppcheck
# with the suppressions of .cppcheck-suppressions; and of every shell script of the
# tree: shellcheck with .shellcheckrc, each exclusion in the scripts with its
# reason. All three must find nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
install_ci_packages

sources=(tavro.cpp tavro_lift.cpp tavro_firewall.cpp tavro_nft.cpp address.cpp ban_file.cpp exec.cpp nft_set.cpp test.cpp)
# The fleet agent, when the engine's client is installed (it is in CI).
if [ -f /usr/include/nats/nats.h ]; then
    while IFS= read -r f; do sources+=("$f"); done < <(find fleet -name '*.cpp' | sort)
fi
build=$(preset_dir lib)
started=$(date +%s)
# Only the compile commands are needed, not a build.
cmake --preset lib >/dev/null

# Each analyser writes to a log of its own, printed when it finds anything;
# progress_filter says meanwhile that it still runs, and each says when it is
# done, so that no stretch of the gate goes without a line.
done_line() { echo "static: $1: $2 findings, $(( $(date +%s) - started )) s"; }
status=0
{ printf '%s\n' "${sources[@]}" |
    xargs -P "$(nproc)" -I{} clang-tidy --quiet --extra-arg=-std=c++17 -p "$build" {} \
          >"$build/clang-tidy.log" 2>&1; } | progress_filter clang-tidy ||
    status=1
tidy=$(grep -c ': \(warning\|error\):' "$build/clang-tidy.log" || true)
[ "$status" -eq 0 ] || cat "$build/clang-tidy.log"
done_line clang-tidy "$tidy"

# The lock rules: every access to guarded data with its lock held, every
# helper called with the locks it requires and without those it takes.
{ for source in "${sources[@]}"; do
    clang++ -std=c++17 -fsyntax-only -Wthread-safety -Werror -I . -I fleet "$source"
  done >"$build/thread-safety.log" 2>&1; } | progress_filter "thread safety" || status=1
locks=$(grep -c ': \(warning\|error\):' "$build/thread-safety.log" || true)
[ "$status" -eq 0 ] || cat "$build/thread-safety.log"
done_line "thread safety" "$locks"

{ cppcheck --enable=warning,style,performance,portability --inconclusive --std=c++17 \
           --language=c++ --inline-suppr --suppressions-list=.cppcheck-suppressions \
           --error-exitcode=1 --quiet -I . -I fleet "${sources[@]}" 2>"$build/cppcheck.log"; } |
    progress_filter cppcheck || status=1
cpp=$(grep -c '\]$' "$build/cppcheck.log" || true)
[ "$status" -eq 0 ] || cat "$build/cppcheck.log"
done_line cppcheck "$cpp"

# With the Debian package's maintainer scripts, POSIX sh (each says so).
mapfile -t scripts < <(find scripts .ci tests fleet -name '*.sh' | sort; echo .ci/run
                       printf '%s\n' cmake/debian/*/{postinst,prerm,postrm})
{ shellcheck -f gcc "${scripts[@]}" >"$build/shellcheck.log" 2>&1; } | progress_filter shellcheck ||
    status=1
shell=$(grep -c ': \(error\|warning\|note\|style\): ' "$build/shellcheck.log" || true)
[ "$shell" -eq 0 ] || cat "$build/shellcheck.log"

echo "static analysis: clang-tidy $tidy findings, thread safety $locks findings," \
     "cppcheck $cpp findings" \
     "in ${#sources[@]} files; shellcheck $shell findings in ${#scripts[@]} scripts;" \
     "$(( $(date +%s) - started )) s"
exit "$status"
