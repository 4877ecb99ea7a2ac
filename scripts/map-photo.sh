#!/usr/bin/env bash
# Maps one photo with the plug-in in headless GIMP and saves the result.
# Usage: map-photo.sh PLUGIN INPUT OUTPUT.png VIEWANGLE INCLINATION PERSPECTIVE [RENDERING]
# PLUGIN is the built plug-in executable; a throw-away GIMP profile holds it,
# so the user's own profile is neither needed nor touched.  RENDERING is
# classic (the default, gimp-lentavo) or precise (gimp-lentavo-precise).
set -euo pipefail
plugin=$1 input=$2 output=$3 viewangle=$4 inclination=$5 perspective=$6 rendering=${7:-classic}
case $rendering in
  classic) procedure=gimp-lentavo ;;
  precise) procedure=gimp-lentavo-precise ;;
  *) echo "map-photo: rendering must be classic or precise: $rendering" >&2; exit 2 ;;
esac
for n in "$viewangle" "$inclination" "$perspective"; do
  [[ $n =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || { echo "map-photo: not a number: $n" >&2; exit 2; }
done
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
mkdir -p "$profile/plug-ins" "$profile/gradients" "$profile/brushes" "$profile/patterns"
cp "$plugin" "$profile/plug-ins/"
# Script-Fu strings: the paths are passed through the environment, never
# spliced into the program text.
export LENTAVO_IN="$input" LENTAVO_OUT="$output"
GIMP2_DIRECTORY="$profile" gimp-console -i -d -f -b "
(let* ((in (getenv \"LENTAVO_IN\"))
       (out (getenv \"LENTAVO_OUT\"))
       (img (car (gimp-file-load RUN-NONINTERACTIVE in in)))
       (drw (car (gimp-image-get-active-layer img))))
  ($procedure RUN-NONINTERACTIVE img drw $viewangle 18 35 $inclination $perspective 0 1)
  (gimp-image-resize-to-layers img)
  (file-png-save-defaults RUN-NONINTERACTIVE img (car (gimp-image-get-active-layer img)) out out)
  (gimp-image-delete img))" -b '(gimp-quit 0)' >/dev/null 2>&1
[ -s "$output" ] || { echo "map-photo: GIMP wrote no $output" >&2; exit 1; }
