#!/bin/sh
# A fake sudo for the tests, the database reader's fuzz target and the
# package check: installed as "sudo" in a directory of its own, first on
# PATH, it answers as "sudo ufw ..." would and keeps its state in that
# directory (tests/scratch.h installs it).
#
# It answers "Rule added" to a deny and "Rule deleted" to a delete, with
# " (v6)" for an address that holds a colon, as ufw does. A file
# answer-deny or answer-delete in its directory replaces that answer for
# every address; answer-deny-ADDR or answer-delete-ADDR for one address.
# Once a directory "rules" exists (keep_rules()) it keeps one rule per address text, as ufw does: a
# deny of an address it holds answers "Skipping adding existing rule", a
# delete of one it does not hold "Could not delete non-existent rule", and
# each delete that removes a rule appends "EPOCH ADDR" to "removals".
# Every call appends "EPOCH ARGS" to timed-log and "ARGS" to log; a file
# delay holds seconds to wait before answering; while a file hold-deny or
# hold-delete exists, such a command waits, so that a test can kill its
# caller in the middle of it. When a file "watch" names a
# file, every call first appends "== ARGS" and that file's contents to
# "watched", so a test sees what the file held while the command ran.
dir=$(dirname "$0")
# A call that starts while another runs is written to "overlaps".
overlap=
mkdir "$dir/busy" 2>/dev/null || overlap=1
[ -z "$overlap" ] || printf '%s\n' "$*" >> "$dir/overlaps"
printf '%s\n' "$*" >> "$dir/log"
printf '%s %s\n' "$(date +%s)" "$*" >> "$dir/timed-log"
if [ -f "$dir/watch" ]; then
  { printf '== %s\n' "$*"; cat "$(cat "$dir/watch")" 2>/dev/null; } >> "$dir/watched"
fi
if [ "$2" = delete ]; then verb=delete; addr=$5; else verb=deny; addr=$4; fi
if [ -f "$dir/delay" ]; then sleep "$(cat "$dir/delay")"; fi
while [ -f "$dir/hold-$verb" ]; do sleep 0.05; done
if [ -f "$dir/answer-$verb-$addr" ]; then cat "$dir/answer-$verb-$addr"
elif [ -f "$dir/answer-$verb" ]; then cat "$dir/answer-$verb"
elif [ -d "$dir/rules" ]; then
  # One rule per address text, as ufw keeps them.
  rule="$dir/rules/$addr"
  case "$verb" in
  deny) if [ -e "$rule" ]; then text="Skipping adding existing rule"
        else : > "$rule"; text="Rule added"; fi;;
  delete) if [ -e "$rule" ]; then rm "$rule"; text="Rule deleted"
            printf '%s %s\n' "$(date +%s)" "$addr" >> "$dir/removals"
          else text="Could not delete non-existent rule"; fi;;
  esac
  case "$addr" in *:*) text="$text (v6)";; esac
  printf '%s\n' "$text"
else
  case "$verb" in deny) text="Rule added";; delete) text="Rule deleted";; esac
  case "$addr" in *:*) text="$text (v6)";; esac
  printf '%s\n' "$text"
fi
[ -n "$overlap" ] || rmdir "$dir/busy"
