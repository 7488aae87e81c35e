# Waiting in the end-to-end tests. Every wait has a deadline in seconds of the clock (not a count
# of polls, which a busy machine stretches) and, when it expires, a line that says what it waited
# for. The runner (run_e2e.sh) reports the wait in progress if a whole script runs out of time.
# Source it; the audio, window and discovery helpers do.

# e2e_waiting DESCRIPTION: names what the script waits for now, for the runner's report.
e2e_waiting() {
  if [ -n "${CORVELLA_E2E_WAITING:-}" ]; then
    printf '%s\n' "$*" >"$CORVELLA_E2E_WAITING" 2>/dev/null
  fi
  return 0
}

# e2e_now_us: the wall clock in microseconds.
e2e_now_us() {
  echo "${EPOCHREALTIME/./}"
}

# e2e_seconds_us SECONDS: microseconds in SECONDS (fractions allowed).
e2e_seconds_us() {
  awk -v s="$1" 'BEGIN { printf "%d", s * 1000000 }'
}

# e2e_wait SECONDS DESCRIPTION COMMAND...: runs COMMAND every 0.1 s until it succeeds (status 0)
# or SECONDS have passed (status 1, after "timed out after SECONDS s waiting for DESCRIPTION" on
# standard error). The command runs at least once.
e2e_wait() {
  local limit=$1 what=$2 deadline
  shift 2
  if [ $# -eq 0 ] || [ -z "$1" ]; then
    echo "e2e_wait: no command given for: $what" >&2
    return 2
  fi
  e2e_waiting "$what"
  deadline=$(( $(e2e_now_us) + $(e2e_seconds_us "$limit") ))
  while :; do
    if "$@"; then
      e2e_waiting ""
      return 0
    fi
    [ "$(e2e_now_us)" -lt "$deadline" ] || break
    sleep 0.1
  done
  echo "timed out after $limit s waiting for $what" >&2
  return 1
}

# e2e_need DESCRIPTION VALUE: fails (status 2, with a line naming DESCRIPTION) when VALUE is
# empty, so that no tool is called with an empty argument.
e2e_need() {
  if [ -z "${2:-}" ]; then
    echo "called without $1" >&2
    return 2
  fi
  return 0
}
