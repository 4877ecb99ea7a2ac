#!/usr/bin/env bash
# The message template holds exactly the sources' messages, and every
# translation translates each of them with matching format directives.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bash "$here/scripts/update-pot.sh" "$tmp/sources.pot"
msgcmp --use-untranslated "$here/po/gimp-lentavo.pot" "$tmp/sources.pot"
msgcmp --use-untranslated "$tmp/sources.pot" "$here/po/gimp-lentavo.pot"
for po in "$here"/po/*.po; do
  echo "== $po"
  msgfmt --check --statistics -o /dev/null "$po"
  # Untranslated or fuzzy entries count as missing.
  msgcmp "$po" "$tmp/sources.pot"
done
# Every language of the catalogue has its help page, mapping the same help
# IDs as the English one, and showing only pictures that are installed.
ids() { grep -o 'id="[^"]*"' "$1" | sort; }
for lang in en $(basename -s .po "$here"/po/*.po); do
  echo "== help page $lang"
  dir=$here/data/help/$lang
  [ -f "$dir/index.html" ] && [ -f "$dir/gimp-help.xml" ] || { echo "missing help page for $lang"; exit 1; }
  [ "$(ids "$dir/gimp-help.xml")" = "$(ids "$here/data/help/en/gimp-help.xml")" ] ||
    { echo "$lang maps other help IDs than en"; exit 1; }
  grep -q "<html lang=\"$lang\"" "$dir/index.html" || { echo "$dir/index.html is not marked as $lang"; exit 1; }
  for img in $(grep -o 'src="[^"]*"' "$dir/index.html" | sed 's/src="\(.*\)"/\1/'); do
    [ -f "$here/docs/images/$img" ] || { echo "$lang page shows $img, which is not in docs/images"; exit 1; }
  done
done
