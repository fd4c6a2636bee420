# SPDX-License-Identifier: Apache-2.0
# The device stage's cases, sourced by the guest's init (busybox sh, on each
# file system) and by scripts/device (the host's sh, the tool under
# qemu-arm), so that both print the same lines for the same job.
#   QUORVEL  the command that runs the tool
#   DATA     the containers made on the host
#   SCRATCH  a private directory for traces and copies, off the storage tested

umask 022

digest() { sha256sum "$1" | cut -c1-16; }
attributes() { stat -c 'm=%a,%u:%g' "$1"; }

# Every file in $1 (only the hidden ones, temporaries, when $2 is
# "hidden"): name:digest:mode,owner.
listing() {
  (
    cd "$1" || exit
    names=$(if [ "$2" = hidden ]; then ls -A | grep '^\.'; else ls -A; fi)
    set --
    for f in $names; do
      [ -f "$f" ] && set -- "$@" "$f:$(digest "$f"):$(attributes "$f")"
    done
    echo "$*"
  )
}

# Which temporaries a run made: every O_TMPFILE open in its trace, and
# whether the file system refused it (EOPNOTSUPP: then the tool names its
# own). Anything else is told as it is.
temporaries() {
  all=$(grep -c 'O_TMPFILE' "$1")
  unnamed=$(grep 'O_TMPFILE' "$1" | grep -vc '= -1 ')
  named=$(grep 'O_TMPFILE' "$1" | grep -c '= -1 EOPNOTSUPP')
  if [ "$all" -gt 0 ] && [ "$unnamed" -eq "$all" ]; then echo "temp=unnamed"
  elif [ "$all" -gt 0 ] && [ "$named" -eq "$all" ]; then echo "temp=named"
  else echo "temp=unnamed:$unnamed,named:$named,of:$all"; fi
}

# same, when the container is the one given; new:STATUS:DIGEST with the
# report of a run without password on a copy of it (a whole container
# opens), and its mode.
container_state() {
  if cmp -s "$1" "$2"; then
    echo "container=same $(attributes "$1")"
    return
  fi
  rm -rf "$SCRATCH/reopen" && mkdir -p "$SCRATCH/reopen"
  cp "$1" "$SCRATCH/reopen/"
  $QUORVEL "$SCRATCH/reopen/${1##*/}" "" >"$SCRATCH/reopen.out"
  echo "container=new:$?:$(digest "$SCRATCH/reopen.out") $(attributes "$1")"
}

# A container with a password is the user's: mode 0664, owned by 1000:1001.
own() { chown 1000:1001 "$@" 2>/dev/null; chmod "$MODE" "$@" 2>/dev/null; }

# prepare DIR INDEX SOURCE PASSWORD OLD: the container, and old output
# files (mode 0640, owned by 1000:1001) when OLD is "old".
prepare() {
  rm -rf "$1" && mkdir -p "$1/out"
  cp "$DATA/$3" "$1/client.p12.$2"
  [ -z "$4" ] || MODE=0664 own "$1/client.p12.$2"
  if [ "$5" = old ]; then
    for f in client.key client.crt ca.crt; do
      echo old >"$1/out/$f.$2"
      MODE=0640 own "$1/out/$f.$2"
    done
  fi
}

# run_case ROOT FS NAME INDEX SOURCE PASSWORD OLD: one job, one line.
run_case() {
  dir=$1/$3
  prepare "$dir" "$4" "$5" "$6" "$7"
  # Exactly two arguments when there is no password.
  strace -f -o "$SCRATCH/$3.trace" -e trace=openat \
    $QUORVEL "$dir/client.p12.$4" "$dir/out" ${6:+"$6"} >"$SCRATCH/$3.out"
  status=$?
  echo "@@ case $2 $3 status=$status stdout=$(digest "$SCRATCH/$3.out")" \
    "$(container_state "$dir/client.p12.$4" "$DATA/$5")" \
    "files=$(listing "$dir/out") left=$(listing "$dir" hidden)" \
    "$(temporaries "$SCRATCH/$3.trace")"
}

all_cases() {
  run_case "$1" "$2" nopass 1 nopass.p12 "" new
  run_case "$1" "$2" modern 2 modern.p12 secret new
  run_case "$1" "$2" legacy 3 legacy.p12 secret new
  run_case "$1" "$2" over-old 4 modern.p12 secret old
}

# The power cut's job: a password change of a modern container over old
# output files, in ROOT/cut.
cut_prepare() { prepare "$1/cut" 5 modern.p12 secret old; }
cut_command() { echo "$1/cut/client.p12.5 $1/cut/out secret"; }

# What a cut left in ROOT/cut, one line.
cut_check() {
  echo "@@ cut $2 $3 $(container_state "$1/cut/client.p12.5" "$DATA/modern.p12")" \
    "files=$(listing "$1/cut/out") left=$(listing "$1/cut" hidden)"
}

# The temporaries earlier cuts left in ROOT/cut and its output directory.
cut_left() {
  set -- $(listing "$1/cut" hidden) $(listing "$1/cut/out" hidden)
  echo "n=$#"
}

# The cuts between the batch's renames: a password change of a modern
# container over the output files of another key pair (DATA/other-*, mode
# 0640, owned by 1000:1001), in ROOT/pair, so that a key left beside the
# other pair's certificate shows.
pair_prepare() {
  prepare "$1/pair" 6 modern.p12 secret
  for f in client.key client.crt ca.crt; do
    cp "$DATA/other-$f" "$1/pair/out/$f.6"
    MODE=0640 own "$1/pair/out/$f.6"
  done
}
pair_command() { echo "$1/pair/client.p12.6 $1/pair/out secret"; }
pair_check() {
  echo "@@ pair $2 $3 $(container_state "$1/pair/client.p12.6" "$DATA/modern.p12")" \
    "files=$(listing "$1/pair/out") left=$(listing "$1/pair" hidden)"
}

# The large batch: a container of 3,100 CA certificates (DATA/big-b.p12)
# given a new password over the 3,102 output files of an earlier run (from
# DATA/big-a.p12, another key and other certificates), in ROOT/big.
big_command() { echo "$1/big/client.p12.7 $1/big/out secret"; }
# Every file in DIR, one "name digest" line each, sorted: one sha256sum for
# all of them.
sums() {
  (
    cd "$1" || exit
    names=$(ls -A)
    [ -z "$names" ] || sha256sum $names | awk '{ print $2, substr($1, 1, 16) }' | LC_ALL=C sort
  )
}
# The earlier run's files (DATA/big-a-out, written by the same build on the
# host), their digests kept beside them, and the container to change.
big_prepare() {
  rm -rf "$1/big" && mkdir -p "$1/big/out"
  cp "$DATA"/big-a-out/* "$1/big/out/"
  echo "status=$? files=$(ls "$1/big/out" | wc -l)"
  sums "$1/big/out" >"$1/big/earlier.sums"
  cp "$DATA/big-b.p12" "$1/big/client.p12.7"
}
# The job into an empty directory, on this machine: the digest of what a
# run that exited 0 leaves.
big_oracle() {
  rm -rf "$1/big" && mkdir -p "$1/big/out"
  cp "$DATA/big-b.p12" "$1/big/client.p12.7"
  $QUORVEL $(big_command "$1") >/dev/null
  echo "status=$? files=$(ls "$1/big/out" | wc -l) digest=$(sums "$1/big/out" | sha256sum | cut -c1-16)"
}
# big_classify EARLIER CUT AFTER: each output name of the cut as old (the
# earlier run's file), new (what the retry wrote), absent, a temporary
# (hidden), or other (whole neither: the first three of them named, with
# the digests they had, would have had before and have after).
big_classify() {
  awk -v earlier="$1" -v after="$3" '
    BEGIN {
      while ((getline line < earlier) > 0) { split(line, f, " "); old[f[1]] = f[2] }
      while ((getline line < after) > 0) { split(line, f, " "); new[f[1]] = f[2]; names[f[1]] = 1 }
    }
    { seen[$1] = 1
      if (substr($1, 1, 1) == ".") left++
      # Compared as strings: a digest such as 678691e8... reads as a number.
      else if ($1 in old && old[$1] "" == $2 "") olds++
      else if ($1 in new && new[$1] "" == $2 "") news++
      else {
        if (others < 3) named = named " " $1 ":" $2 ":" old[$1] ":" new[$1]
        others++
      } }
    END {
      for (n in names) if (!(n in seen)) absent++
      printf "old=%d new=%d absent=%d other=%d left=%d%s\n", olds, news, absent, others, left, named
    }' "$2"
}
