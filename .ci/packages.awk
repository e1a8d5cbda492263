# Reads .ci/packages. For each package whose FOR is one of the
# comma-separated names in the variable want, prints one line:
#   PACKAGE VERSION CHECKED...
# in the order the file gives them. A file it cannot take (a package named
# twice, a FOR or VERSION it does not know, a release package with nothing
# to check) prints nothing: one line on stderr says where, and the status
# is 1.
#   awk -v want=release,release-git -f .ci/packages.awk .ci/packages
function refuse_at(line, reason) {
  printf "%s:%d: %s\n", FILENAME, line, reason >"/dev/stderr"
  refused = 1
  exit 1
}
function refuse(reason) { refuse_at(FNR, reason) }
BEGIN {
  split(want, names, ",")
  for (i in names) wanted[names[i]] = 1
}
{ sub(/#.*/, "") }
/^[ \t]*$/ { next }
/^[ \t]/ {
  if (last == "" || kind[last] == "tests") refuse("a line that goes on with what is checked, with no release package above it")
  checked[last] = checked[last] " " $0
  next
}
{
  if ($1 in kind) refuse($1 " is named twice")
  if ($2 != "release" && $2 != "release-git" && $2 != "tests")
    refuse($1 ": FOR is " $2 ", not release, release-git or tests")
  if ($2 == "tests" && ($3 != "-" || NF > 3))
    refuse($1 ": a package for the tests has - as its VERSION, and nothing to check")
  if ($2 != "tests" && $3 != "bytes" && $3 != "buildinfo")
    refuse($1 ": VERSION is " $3 ", not bytes or buildinfo")
  last = $1
  named_at[last] = FNR
  kind[last] = $2
  version[last] = $3
  checked[last] = ""
  for (i = 4; i <= NF; i++) checked[last] = checked[last] " " $i
  order[++count] = last
}
END {
  if (refused) exit 1
  for (i = 1; i <= count; i++)
    if (kind[order[i]] != "tests" && checked[order[i]] == "")
      refuse_at(named_at[order[i]], order[i] ": a release package with nothing to check")
  for (i = 1; i <= count; i++) {
    package = order[i]
    if (!(kind[package] in wanted)) continue
    n = split(checked[package], items, " ")
    line = package " " version[package]
    for (j = 1; j <= n; j++) line = line " " items[j]
    print line
  }
}
