# Shared by the benchmark scripts: timing and peak memory of one command over several runs.

# measureCpu CMD...: runs CMD $runs times; prints "median_seconds peak_rss_kb median_cpu_seconds"
# (peak over all runs; CPU time is user + system, of all the command's threads). A run that
# fails prints "fail 0 fail".
measureCpu() {
  local times=() cpus=() rss=0 t m u s tf
  tf=$(mktemp)
  for ((i = 0; i < runs; i++)); do
    if ! /usr/bin/time -f '%e %M %U %S' -o "$tf" "$@" >/dev/null 2>&1; then
      rm -f "$tf"
      echo "fail 0 fail"
      return
    fi
    read -r t m u s < <(tail -1 "$tf")
    times+=("$t")
    cpus+=("$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')")
    if ((m > rss)); then rss=$m; fi
  done
  rm -f "$tf"
  printf '%s %s %s\n' "$(median "${times[@]}")" "$rss" "$(median "${cpus[@]}")"
}

# measure CMD...: as measureCpu, without the CPU time: "median_seconds peak_rss_kb".
measure() {
  local t m
  read -r t m _ < <(measureCpu "$@")
  printf '%s %s\n' "$t" "$m"
}

# median N...: the median of the numbers (the lower of the middle two of an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

# ratio A B: A / B with two decimals, "-" when B is 0 or either is not a number.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 == a && b + 0 == b && b > 0) printf "%.2f", a / b; else print "-" }'
}
