#!/usr/bin/env bash
# Inside Xvfb: starts GIMP with the test batch and serves the tests'
# requests until GIMP has gone.
set -u
work=$LENTAVO_TEST_WORKDIR
gimp -n -d -f -s \
  -b "(lentavo-probe-run-tests RUN-NONINTERACTIVE \"$LENTAVO_REPORT\" \"$LENTAVO_FILTER\")" \
  -b '(gimp-quit 0)' &
gimp_pid=$!

# Waits for a window whose title matches, up to 20 s; prints its id.
find_window() {
  local id=""
  for _ in $(seq 1 100); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}

serve() {
  local action=$1; shift
  case $action in
    key)  # key WINDOW-TITLE-REGEX KEYS...
      local title=$1; shift
      local id; id=$(find_window "$title") || return 1
      xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
      sleep 0.3
      xdotool key --clearmodifiers "$@"
      ;;
    shot)  # shot NAME
      import -window root "$work/shots/$1.png"
      ;;
    *) return 1 ;;
  esac
}

while kill -0 "$gimp_pid" 2>/dev/null; do
  if [ -f "$work/request" ]; then
    read -r -a req < "$work/request"
    rm -f "$work/request"
    if serve "${req[@]}"; then echo ok > "$work/done.tmp"; else echo failed > "$work/done.tmp"; fi
    mv "$work/done.tmp" "$work/done"
  fi
  sleep 0.1
done
wait "$gimp_pid"
