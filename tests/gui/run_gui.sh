#!/usr/bin/env bash
# Runs in-GIMP test cases in the full GIMP under Xvfb, where undo and the
# dialog exist.  A test that needs a key pressed or a screenshot taken asks
# for it by writing WORK/request (one line: an action and its arguments) and
# waits for WORK/done; this script carries the requests out with xdotool.
# Usage: run_gui.sh PLUGIN PROBE ALIAS WORKDIR [GTEST_FILTER]
# The session's language is LENTAVO_GUI_LANGUAGE (default en), so that
# screenshots do not depend on the caller's locale.
set -euo pipefail
plugin=$1 probe=$2 alias=$3 work=$4 filter=${5:-Gui*}
here=$(cd "$(dirname "$0")" && pwd)
for tool in gimp xvfb-run xdotool import; do
  command -v "$tool" >/dev/null || { echo "$tool not found: it is required"; exit 1; }
done
rm -rf "$work"
mkdir -p "$work/profile/plug-ins" "$work/profile/gradients" "$work/profile/brushes" \
  "$work/profile/patterns" "$work/shots"
cp "$plugin" "$probe" "$alias" "$work/profile/plug-ins/"
export GIMP2_DIRECTORY="$work/profile" LENTAVO_TEST_WORKDIR="$work" LENTAVO_GUI=1
export LENTAVO_REPORT="$work/report.txt" LENTAVO_FILTER="$filter"
# A stand-in web browser, the desktop's default for pages and files, that
# only records what it was asked to open: where GIMP sends the Help button.
mkdir -p "$work/xdg/applications"
cat > "$work/browser.sh" <<SH
#!/bin/sh
echo "\$1" >> "$work/opened.txt"
SH
chmod +x "$work/browser.sh"
cat > "$work/xdg/applications/lentavo-test-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$work/browser.sh %u
MimeType=text/html;x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/file;
NoDisplay=true
DESKTOP
{
  echo "[Default Applications]"
  for t in text/html x-scheme-handler/http x-scheme-handler/https x-scheme-handler/file; do
    echo "$t=lentavo-test-browser.desktop"
  done
} > "$work/xdg/mimeapps.list"
export XDG_DATA_HOME="$work/xdg" XDG_CONFIG_HOME="$work/xdg"
# LENTAVO_GUI_NO_BROWSER=1: GIMP's own plug-ins without the web browser
# procedure, which Help would otherwise go through.
if [ "${LENTAVO_GUI_NO_BROWSER:-0}" = 1 ]; then
  system_plugins=$(pkg-config --variable=gimplibdir gimp-2.0)/plug-ins
  mkdir -p "$work/system-plug-ins"
  for p in "$system_plugins"/*; do
    [ "$(basename "$p")" = web-browser ] || ln -s "$p" "$work/system-plug-ins/"
  done
  echo "(plug-in-path \"\${gimp_dir}/plug-ins:$work/system-plug-ins\")" > "$work/profile/gimprc"
fi
export LENTAVO_GUI_LANGUAGE=${LENTAVO_GUI_LANGUAGE:-en}
export LANGUAGE=$LENTAVO_GUI_LANGUAGE LC_ALL=C.UTF-8
# Numbers as the language's own locale writes them (German: a decimal
# comma), from a locale made for the session where the system has none.
if [ "$LENTAVO_GUI_LANGUAGE" = de ]; then
  mkdir -p "$work/locale"
  if localedef -i de_DE -f UTF-8 "$work/locale/de_DE.UTF-8" 2>/dev/null; then
    export LOCPATH="$work/locale" LC_ALL= LANG=C.UTF-8 LC_NUMERIC=de_DE.UTF-8 LC_MESSAGES=de_DE.UTF-8
  fi
fi
timeout 900 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$here/gui_session.sh" > "$work/session.log" 2>&1 || true
if [ ! -s "$work/report.txt" ]; then
  echo "no report from GIMP; its output:"; tail -50 "$work/session.log"; exit 1
fi
cat "$work/report.txt"
grep -q '^RESULT: PASS$' "$work/report.txt"
