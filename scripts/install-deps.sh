#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the sample job need.
# hugin-tools: linefind, the reference of the inclination benchmark.
# libgexiv2-dev: the dialog reads the EXIF tags; exiv2: the dialog tests write them.
# opencv-doc, mate-backgrounds: real photographs the estimate tests and the
# tests of the row's join read.
set -euo pipefail
pkgs=(build-essential cmake pkg-config gettext libgimp2.0-dev gimp
      libgtest-dev googletest xvfb xauth xdotool imagemagick libopencv-dev hugin-tools
      libvips-dev libvips-tools libexiv2-dev zlib1g-dev libgexiv2-dev exiv2
      opencv-doc mate-backgrounds)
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
