#!/usr/bin/env bash
# Inside Xvfb: starts GIMP with the test batch and serves the tests'
# requests until GIMP has gone.
#
# Two kinds of request, one line each in WORK/request:
#   ACTION ARGS...         carried out at once; WORK/done then holds ok/failed
#   seq NAME STEP ; STEP   acknowledged at once in WORK/done, then run in the
#                          background while the test blocks in a call (an
#                          interactive run does not return before its dialog
#                          closes); WORK/seq-NAME.done holds "ok" or
#                          "failed: STEP" when the sequence has ended.
# Steps of a sequence (the window they act on is the last one waited for):
#   wait TITLE-REGEX   until a visible window matches, up to 20 s
#   gone               until that window has closed, up to 20 s
#   absent TITLE-REGEX SECONDS   fails if such a window shows within SECONDS
#   key KEYS...        focus the window, press the keys (xdotool names)
#   press KEYS...      press the keys without focusing the window first: a
#                      focus change would commit a spin button's typed text
#   type TEXT          type TEXT into the focused widget
#   shot NAME          screenshot WORK/shots/NAME.png once the screen is still,
#                      and the window alone in NAME-window.png
#   click X Y          click at X, Y in the window (negative: from the right or
#                      bottom edge), then move the pointer off the window
#   name FILE          the window's title into WORK/FILE
#   sleep SECONDS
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

focus() {
  xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"
}

# A screenshot is taken once two in a row agree: a window that has just
# appeared or changed may not have drawn itself yet.
still_shot() {
  local prev="" cur sum
  for _ in $(seq 1 20); do
    cur=$work/shots/.shot-$BASHPID.ppm
    import -window root "ppm:$cur" || return 1
    # The window alone when there is one: an image window's marching ants
    # never keep still.
    if [ -n "${win:-}" ]; then
      local WIDTH HEIGHT X Y WINDOW SCREEN
      eval "$(xdotool getwindowgeometry --shell "$win")"
      sum=$(convert "$cur" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage ppm:- | md5sum)
    else
      sum=$(md5sum < "$cur")
    fi
    if [ "$sum" = "$prev" ]; then
      convert "$cur" -strip "png24:$work/shots/$1.png"
      # The window alone as well, for pages that show the dialog.
      if [ -n "${win:-}" ]; then
        local WIDTH HEIGHT X Y WINDOW SCREEN
        eval "$(xdotool getwindowgeometry --shell "$win")"
        convert "$cur" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -strip "png24:$work/shots/$1-window.png"
      fi
      rm -f "$cur"
      return 0
    fi
    prev=$sum
    sleep 0.3
  done
  rm -f "$cur"
  return 1
}

serve() {
  local action=$1; shift
  case $action in
    key)  # key WINDOW-TITLE-REGEX KEYS...
      local title=$1; shift
      local id; id=$(find_window "$title") || return 1
      focus "$id"
      sleep 0.3
      xdotool key --clearmodifiers "$@"
      ;;
    shot)  # shot NAME
      import -window root "$work/shots/$1.png"
      ;;
    *) return 1 ;;
  esac
}

# Runs one step of a sequence; win is the sequence's current window.
step() {
  local verb=$1; shift
  case $verb in
    wait) win=$(find_window "$*") || return 1 ;;
    gone)
      for _ in $(seq 1 100); do
        xdotool getwindowname "$win" >/dev/null 2>&1 || return 0
        xwininfo -id "$win" 2>/dev/null | grep -q 'IsViewable' || return 0
        sleep 0.2
      done
      return 1
      ;;
    absent)
      local secs=${*: -1} title=${*:1:$#-1} id
      for _ in $(seq 1 $((secs * 5))); do
        id=$(xdotool search --onlyvisible --name "$title" 2>/dev/null | head -1)
        if [ -n "$id" ]; then
          focus "$id"; xdotool key --clearmodifiers Escape
          return 1
        fi
        sleep 0.2
      done
      ;;
    key) focus "$win" && xdotool key --clearmodifiers --delay 60 "$@" ;;
    press) xdotool key --clearmodifiers --delay 60 "$@" ;;
    type) xdotool type --delay 60 "$*" ;;
    shot) still_shot "$1" ;;
    click)
      local WIDTH HEIGHT X Y WINDOW SCREEN x=$1 y=$2
      eval "$(xdotool getwindowgeometry --shell "$win")"
      [ "$x" -lt 0 ] && x=$((WIDTH + x))
      [ "$y" -lt 0 ] && y=$((HEIGHT + y))
      xdotool mousemove --window "$win" "$x" "$y" && sleep 0.3 && xdotool click 1 &&
        sleep 0.2 && xdotool mousemove 1279 1023
      ;;
    name) xdotool getwindowname "$win" > "$work/$1" ;;
    sleep) sleep "$1" ;;
    *) return 1 ;;
  esac
}

# A failed sequence closes the dialog it may have left open, so that the
# test's call returns and reports the failure instead of hanging.
run_sequence() {
  set -f  # steps are words, never file patterns
  local name=$1 steps=$2 status=ok win="" s
  local -a parts
  IFS=';' read -r -a parts <<< "$steps"
  for s in "${parts[@]}"; do
    # shellcheck disable=SC2086
    set -- $s
    [ $# -eq 0 ] && continue
    if ! step "$@"; then
      status="failed: $s"
      local id
      id=$(xdotool search --onlyvisible --name 'GIMP Lentavo' 2>/dev/null | head -1)
      [ -n "$id" ] && { focus "$id"; xdotool key --clearmodifiers Escape; }
      break
    fi
  done
  echo "$status" > "$work/seq-$name.tmp"
  mv "$work/seq-$name.tmp" "$work/seq-$name.done"
}

while kill -0 "$gimp_pid" 2>/dev/null; do
  if [ -f "$work/request" ]; then
    line=$(cat "$work/request")
    rm -f "$work/request"
    read -r -a req <<< "$line"
    if [ "${req[0]:-}" = seq ] && [ -n "${req[1]:-}" ]; then
      rest=${line#*seq}; rest=${rest#*"${req[1]}"}
      rm -f "$work/seq-${req[1]}.done"
      run_sequence "${req[1]}" "$rest" &
      echo ok > "$work/done.tmp"
    elif serve "${req[@]}"; then echo ok > "$work/done.tmp"; else echo failed > "$work/done.tmp"; fi
    mv "$work/done.tmp" "$work/done"
  fi
  sleep 0.1
done
wait "$gimp_pid"
