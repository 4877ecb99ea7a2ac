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
