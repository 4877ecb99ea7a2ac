#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the sample job need.
# hugin-tools: linefind, the reference of the inclination benchmark.
# libgexiv2-dev: the dialog reads the EXIF tags; exiv2: the dialog tests write them.
# liblensfun-dev: the cameras' crop factors; libimage-exiftool-perl: the view
# angle tests' reference; opencv-doc, mate-backgrounds, plasma-workspace-wallpapers:
# real photos the view angle, the estimate and the row's join tests read.
set -euo pipefail
pkgs=(build-essential cmake pkg-config gettext libgimp2.0-dev gimp
      libgtest-dev googletest xvfb xauth xdotool imagemagick libopencv-dev hugin-tools
      libvips-dev libvips-tools libexiv2-dev zlib1g-dev libgexiv2-dev exiv2
      liblensfun-dev libimage-exiftool-perl opencv-doc mate-backgrounds plasma-workspace-wallpapers)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
