#!/bin/bash
# Every relative link and #anchor of README.md and docs/*.md leads
# somewhere (links.pl tells the rule). The checker is first shown a small
# page with links that lead nowhere, so a checker that passes everything
# fails here too.
# Usage: check-links.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../packaging/lib.sh"
src=$2
links=$(dirname "$0")/links.pl
need perl

mkdir "$work/docs"
cat >"$work/docs/page.md" <<'PAGE'
# A page

## Usage: `tool --help`
## Again
## Again

[fine](#usage-tool---help) [twice](#again-1) [up](../README.md#the-top)
[gone](missing.md) [wrong](#usage) [off](../README.md#no-such-heading)
`[in code](nowhere.md)` and [a site](https://example.org/#x)

```
[in a block](nowhere.md)
```
PAGE
printf '# The top\n' >"$work/README.md"
out=$(perl "$links" "$work/docs/page.md")
[ $? -eq 1 ] || fail "the checker passed a page with broken links: $out"
want="page.md:8: [gone](missing.md)
page.md:8: [wrong](#usage)
page.md:8: [off](../README.md#no-such-heading)"
got=$(sed -E 's/\): .*$/)/; s|^.*/docs/||' <<<"$out")
[ "$got" = "$want" ] || fail "the checker found, on its test page:
$got
instead of:
$want"

out=$(cd "$src" && perl "$links" README.md docs/*.md) ||
    fail "links that lead nowhere:
$out"
finish
