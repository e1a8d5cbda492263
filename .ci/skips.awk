# Reads ctest's JUnit file; prints how many tests ran and were skipped, and
# each reason once with its count, as the tests gave it.
function unescape(text) {
  gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
  gsub(/&apos;/, "'", text); gsub(/&amp;/, "\\&", text)
  return text
}
/<testcase / { total++; skipped = /status="notrun"/; reason = ""; first = ""; next_is_reason = 0; in_out = 0 }
skipped && /<system-out>/ { in_out = 1; first = $0; sub(/.*<system-out>/, "", first) }
skipped && next_is_reason { reason = $0; next_is_reason = 0 }
skipped && /: Skipped$/ { next_is_reason = 1 }
/<\/testcase>/ && skipped {
  count++
  why = unescape(reason != "" ? reason : first)
  if (why == "") why = "(no reason given)"
  if (!(why in reasons)) order[++kinds] = why
  reasons[why]++
  skipped = 0
}
END {
  printf "%d tests ran, %d skipped\n", total - count, count
  for (i = 1; i <= kinds; i++) printf "  skipped %d: %s\n", reasons[order[i]], order[i]
}
