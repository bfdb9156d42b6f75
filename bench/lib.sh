# Shared by the benchmark scripts: timing and peak memory of one command over several runs.

# measure CMD...: runs CMD $runs times; prints "median_seconds peak_rss_kb" (peak over all runs).
# A run that fails prints "fail 0".
measure() {
  local times=() rss=0 t m tf
  tf=$(mktemp)
  for ((i = 0; i < runs; i++)); do
    if ! /usr/bin/time -f '%e %M' -o "$tf" "$@" >/dev/null 2>&1; then
      rm -f "$tf"
      echo "fail 0"
      return
    fi
    read -r t m < <(tail -1 "$tf")
    times+=("$t")
    if ((m > rss)); then rss=$m; fi
  done
  rm -f "$tf"
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -g |
    awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')" "$rss"
}

# ratio A B: A / B with two decimals, "-" when B is 0 or either is not a number.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 == a && b + 0 == b && b > 0) printf "%.2f", a / b; else print "-" }'
}
