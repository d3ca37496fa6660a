# The build step the bench scripts share; sourced, not run.
#
#   bench_build <log file name> <what> <configure options...> -- <targets...>
#
# configures $build from the sources in $repo with the options, builds the
# targets (at most four jobs, so a bench build leaves the machine usable) and
# keeps the output in $build/<log file name>. On failure it prints the log's
# end and exits 1, naming the calling script.
bench_release_options=(-DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_BENCH=ON -DKESTRUNE_BUILD_TESTS=OFF)

bench_build() {
  local log="$build/$1" what=$2 configure=() cores
  shift 2
  while [ "$#" -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
  [ "$#" -gt 0 ] && shift
  cores=$(nproc 2>/dev/null || echo 2)
  mkdir -p "$build"
  echo "Building $what in $build"
  if ! { cmake -S "$repo" -B "$build" -G Ninja "${configure[@]}" &&
         cmake --build "$build" -j "$(( cores < 4 ? cores : 4 ))" --target "$@"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "$(basename "$0"): the build failed; the whole log is $log" >&2
    exit 1
  fi
}
