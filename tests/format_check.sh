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
mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' 2>/dev/null || find . -name '*.cpp' -o -name '*.hpp')
unformatted=()
for file in "${files[@]}"; do
    [ -f "$file" ] || continue
    "$formatter" --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if [ ${#unformatted[@]} -gt 0 ]; then
    echo "not formatted as .clang-format says (run: clang-format-16 -i FILE):"
    printf '  %s\n' "${unformatted[@]}"
    exit 1
fi
echo "every C++ file is formatted"
