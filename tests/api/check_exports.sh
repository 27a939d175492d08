#!/usr/bin/env bash
# The shared library exports exactly the functions the public header
# declares: no more (internal symbols stay hidden), no fewer.
set -euo pipefail
header=$1
library=$2
declared=$(grep -oE 'KIVOLIB_[A-Za-z0-9]+\(' "$header" | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sed 's/@.*//' | sort -u)
if [ "$declared" != "$exported" ]; then
  echo "declared but not exported:"; comm -23 <(echo "$declared") <(echo "$exported")
  echo "exported but not declared:"; comm -13 <(echo "$declared") <(echo "$exported")
  exit 1
fi
echo "exports match the header: $(echo "$declared" | wc -l) functions"
