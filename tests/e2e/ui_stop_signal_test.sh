#!/usr/bin/env bash
# trees: plain
# The window stopped by a signal closes as if the user had closed it: SIGTERM or SIGINT 0.3 s
# after a browser page named its phone (given just after a save, a second from the next) ends
# Corvella with status 0 within 2 s, with the name in settings.json.
set -uo pipefail
. "$CORVELLA_E2E_LIB/ui_session.sh"
ui_init ui_stop_signal

config=$UI_TMP/config
settings=$config/corvella/settings.json
mkdir -p "$config"

# page_name PHONE NAME [FILE TEXT]: a page naming its phone (lib/page_name.py), in the namespace.
page_name() {
  ip netns exec "$UI_NS" python3 "$CORVELLA_E2E_LIB/page_name.py" 127.0.0.1 50506 "$@"
}
settings_hold() { grep -qF "$1" "$settings" 2>/dev/null; }

#   signal  phone  name its page gives it
cases=(
  "TERM     7a01   Bass by the door"
  "INT      7a02   Mezzo (Ctrl-C)"
)
for row in "${cases[@]}"; do
  read -r signal phone name <<<"$row"
  log=$UI_TMP/corvella-$signal
  # SIGINT as a terminal leaves it: a command started with & in a script has it ignored.
  ui_in_ns env --default-signal=INT XDG_CONFIG_HOME="$config" "$CORVELLA_BIN" \
    >"$log.out" 2>"$log.err"
  pid=$UI_LAST_PID
  ui_wait_window '^Corvella$' $((20 * UI_SLOW)) >/dev/null || ui_fail "the main window did not open"
  # The window opens after the web server has started.
  page_name "b$phone" "Warm-up" >/dev/null || ui_fail "the page could not name phone b$phone"
  named=$(page_name "$phone" "$name" "$settings" "\"nick.b$phone\": \"Warm-up\"") ||
    ui_fail "the page could not name phone $phone after a save"
  named_us=${named#named_us=}
  wait_us=$(( named_us + 300000 - $(e2e_now_us) ))
  [ "$wait_us" -gt 0 ] && sleep "$(awk -v us="$wait_us" 'BEGIN { printf "%.3f", us / 1e6 }')"
  saved_before=no
  settings_hold "\"nick.$phone\": \"$name\"" && saved_before=yes
  kill -"$signal" "$pid"
  signalled_us=$(e2e_now_us)
  ui_wait_exit "$pid" 10 || ui_fail "SIG$signal: Corvella still runs"
  ended_ms=$(( ($(e2e_now_us) - signalled_us) / 1000 ))
  ui_log "SIG$signal $(( (signalled_us - named_us) / 1000 )) ms after the name: status $UI_EXIT" \
    "after $ended_ms ms (the name was in the file before the signal: $saved_before)"
  ui_check "SIG$signal: exit status 0" test "$UI_EXIT" = 0
  ui_check "SIG$signal: ended within 2 s" test "$ended_ms" -le 2000
  ui_check "SIG$signal: settings.json holds the name" settings_hold "\"nick.$phone\": \"$name\""
done
ui_check "the first name outlived the second run" settings_hold '"nick.7a01": "Bass by the door"'
ui_log "PASS"
