#!/usr/bin/env bash
# Fails on a C++ file of the repository that clang-format-16 would change
# (the style is .clang-format at the top). Exit 77 (skipped) without it.
# Run as: format_check.sh <repository>
set -euo pipefail
cd "$1"
formatter=$(command -v clang-format-16 || true)
if [ -z "$formatter" ]; then
    echo "clang-format-16 not found (tools/setup.sh --tests installs it)"
    exit 77
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp')
else
    mapfile -t files < <(find . -name node_modules -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print)
fi
# One run for every file; each difference is reported as "<file>:<line>:<column>: error: ...".
report=$("$formatter" --dry-run -Werror "${files[@]}" 2>&1) || true
unformatted=$(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' <<<"$report" | sort -u)
if [ -n "$unformatted" ]; then
    echo "not formatted as .clang-format says (run: clang-format-16 -i FILE):"
    printf '  %s\n' $unformatted
    exit 1
fi
echo "every C++ file is formatted"
