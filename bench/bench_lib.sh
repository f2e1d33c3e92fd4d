# Shared by the bench scripts (sourced): timing helpers and the benchmark
# tree.  The figures each script prints are its own.

now() { date +%s.%N; }
# Seconds from $1 to $2 (two `now` values), to the millisecond.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# The median of numbers given one per line or separated by blanks.
median() {
  tr ' ' '\n' | awk 'NF' | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The smaller of $1 and $2; an empty $1 stands for none yet.
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

# make_tree DIR FILES TOTAL_MIB: FILES files of random bytes, TOTAL_MIB in
# all, in folders d0, d1 ... of 100 files each (named f0000, f0001 ...).
make_tree() {
  local dir=$1 files=$2 total_mib=$3 d f name
  mkdir -p "$dir"
  head -c $((total_mib << 20)) /dev/urandom > "$dir/all.bin"
  (cd "$dir" && split -n "$files" -a 4 -d all.bin f)
  rm "$dir/all.bin"
  for ((d = 0; d * 100 < files; d++)); do
    mkdir "$dir/d$d"
    for ((f = d * 100; f < d * 100 + 100 && f < files; f++)); do
      printf -v name 'f%04d' "$f"
      mv "$dir/$name" "$dir/d$d/$name"
    done
  done
}

# wipe_layout CARD CARD_MIB: zeros over the first and the last MiB of a card
# (image file or device) of CARD_MIB MiB, where both partition tables lie, so
# that the next format partitions it afresh.  Written past the page cache: a
# loop device over the file reads it unbuffered.
wipe_layout() {
  dd if=/dev/zero of="$1" bs=1M count=1 conv=notrunc oflag=direct status=none
  dd if=/dev/zero of="$1" bs=1M count=1 seek=$(($2 - 1)) conv=notrunc oflag=direct status=none
}

# require_programs DIR NAME...: each of our programs is built in DIR.
require_programs() {
  local dir=$1 name
  shift
  for name in "$@"; do
    [[ -x "$dir/$name" ]] || { echo "missing $dir/$name" >&2; exit 2; }
  done
}

# start_counted_service NAME SERVICE_BIN_DIR DRIVE TMPDIR: a service on
# $WORK/NAME.pipe with DRIVE as drive 0, printing its device counters into
# $WORK/NAME.log; its process id joins SERVICES (for the caller's clean-up).
# Returns once the socket is there.
start_counted_service() {
  TAVRIX_IO_COUNTS=1 TMPDIR="$4" "$2/tavrix-service" "$WORK/$1.pipe" --drive "0=$3" \
    > "$WORK/$1.log" 2> "$WORK/$1.err" &
  SERVICES+=($!)
  for _ in $(seq 200); do [[ -S "$WORK/$1.pipe" ]] && return; sleep 0.05; done
  echo "the service $1 did not start" >&2
  exit 1
}
