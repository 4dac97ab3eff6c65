# Sourced by scripts/demo and scripts/test. `phase NAME "LINE" COMMAND...` prints LINE (what the phase does and
# about how long it takes), runs COMMAND with its output kept in build/logs/NAME.log and prints the time it took;
# when COMMAND fails it shows the end of that log, names the log and stops the script.

phase_log_dir=build/logs

elapsed_since() {
  local seconds=$((SECONDS - $1))
  printf '%dm%02ds' $((seconds / 60)) $((seconds % 60))
}

phase() {
  local name=$1 line=$2
  shift 2
  mkdir -p "$phase_log_dir"
  local log="$phase_log_dir/$name.log"
  local start=$SECONDS
  echo "== $line"
  if "$@" >"$log" 2>&1; then
    echo "   done in $(elapsed_since "$start")"
  else
    local status=$?
    echo "---- last lines of $log:" >&2
    tail -n 40 "$log" >&2
    echo "FAILED after $(elapsed_since "$start"): $line" >&2
    echo "The whole output is in $log" >&2
    exit "$status"
  fi
}
