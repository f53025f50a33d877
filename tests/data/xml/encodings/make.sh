#!/bin/sh
# Writes one document in every encoding the XML reader decodes. The copies
# are committed; run this again only when the document changes.
set -eu
cd "$(dirname "$0")"

# The document, as UTF-8 with the declared encoding left open. Its text stays
# within ISO-8859-1 so that every copy holds the same characters; line 3 ends
# in CR LF and line 4 in a lone CR, to be folded alike in every encoding.
document() {
  printf '<?xml version="1.0" encoding="%s"?>\n' "$1"
  printf '<!-- Übersicht -->\n'
  printf '<catalogue lang="fr" title='"'"'Café «noir»'"'"' draft>\r\n'
  printf '  <xdefine name="price(base, rate)" expression="$base * (1 + $rate)"/>\r'
  printf '  <xdefine name="shop" value="Bäckerei Müller"/>\n'
  printf '  <item id="1" seller="@shop">Crème brûlée &amp; thé - naïve: &#xE9;&#233; &#x20AC;</item>\n'
  printf '  <item id="2" cost="@price(10, 0.5)"><![CDATA[a < b && "ß" @shop]]> tail ©</item>\n'
  printf '  <!-- a comment\n  over two lines -->\n'
  printf '  <empty/><unquoted v=plain/>\n'
  printf '  <deep><deeper><deepest>¿Qué?</deepest></deeper></deep>\n'
  printf '</catalogue>\n'
}

bom() { printf '\357\273\277'; }

document UTF-8 > utf-8.xml
{ bom; document UTF-8; } > utf-8-bom.xml
document ISO-8859-1 | iconv -f UTF-8 -t ISO-8859-1 > iso-8859-1.xml
for e in UTF-16LE UTF-16BE UTF-32LE UTF-32BE; do
  lower=$(echo "$e" | tr 'A-Z' 'a-z')
  document "$e" | iconv -f UTF-8 -t "$e" > "$lower.xml"
  { bom; document "$e"; } | iconv -f UTF-8 -t "$e" > "$lower-bom.xml"
done
